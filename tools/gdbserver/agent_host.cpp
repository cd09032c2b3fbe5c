// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/gdbserver/agent_host.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "agent/debugwire_table.h"
#include "platform/host_window.h"
#include "platform/loaded_library.h"

namespace mkii::gdb {
namespace {

constexpr uint32_t kReportMessageId = 0x8000;

}  // namespace

// The library stays loaded until the process ends (LoadedLibrary says why).
AgentHost::AgentHost(const std::string& libraryPath, ReportSink sink) : sink_(std::move(sink)) {
  std::optional<LoadedLibrary> library;
  try {
    library.emplace(libraryPath);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error("cannot load the agent " + libraryPath + ": " + error.what());
  }
  auto getYGR = reinterpret_cast<void (*)(DebugAgentTable*)>(library->Symbol("GetYGR"));
  if (!getYGR) throw std::runtime_error(libraryPath + " has no GetYGR");
  OpenHostWindow();
  getYGR(&table_);
}

AgentHost::AgentHost(ReportSink sink) : sink_(std::move(sink)) {
  OpenHostWindow();
  FillDebugWireTable(table_);
}

void AgentHost::OpenHostWindow() {
  window_ = MkiiCreateHostWindow(DeliverReport, this);
  table_.HostWindow = window_;
  table_.ReportMessageId = kReportMessageId;
}

AgentHost::~AgentHost() { MkiiDestroyHostWindow(window_); }

intptr_t AgentHost::DeliverReport(void* context, uint32_t, uint32_t, const char* text) {
  auto* self = static_cast<AgentHost*>(context);
  if (self->sink_ && text) self->sink_(text);
  return 1;
}

}  // namespace mkii::gdb
