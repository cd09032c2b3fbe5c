// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/host_reports.h"

#include "commands/host_report.h"
#include "platform/host_window.h"

namespace mkii::cli {
namespace {
constexpr uint32_t kReportMessage = 0x0400;  // any id: the window receives nothing else
}

HostReports::HostReports() : window_(MkiiCreateHostWindow(&HostReports::Receive, this)) {
  SetHostReportTarget({window_, kReportMessage, 0});
}

HostReports::~HostReports() {
  SetHostReportTarget({});
  MkiiDestroyHostWindow(window_);
}

std::vector<std::string> HostReports::Take() {
  std::vector<std::string> taken;
  taken.swap(lines_);
  return taken;
}

intptr_t HostReports::Receive(void* context, uint32_t, uint32_t, const char* text) {
  auto& self = *static_cast<HostReports*>(context);
  std::string line = text ? text : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) self.lines_.push_back(std::move(line));
  return 1;
}

}  // namespace mkii::cli
