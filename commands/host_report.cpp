// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/host_report.h"

#include <cstdarg>
#include <cstdio>

#include "platform/thread.h"

namespace mkii {
namespace {
HostReportTarget keptTarget;
}

void SetHostReportTarget(const HostReportTarget& target) { keptTarget = target; }

HostReportTarget GetHostReportTarget() { return keptTarget; }

intptr_t ReportToHost(const char* format, ...) {
  const HostReportTarget target = keptTarget;
  if (target.window == 0) return 0;
  char line[kReportLineSize];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  return SendHostMessage(target.window, target.messageId, target.param, line);
}

}  // namespace mkii
