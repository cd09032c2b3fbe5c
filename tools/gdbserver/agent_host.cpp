// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/gdbserver/agent_host.h"

#include <dlfcn.h>

#include <stdexcept>
#include <utility>

#include "agent/debugwire_table.h"
#include "platform/host_window.h"

namespace mkii::gdb {
namespace {

constexpr uint32_t kReportMessageId = 0x8000;

}  // namespace

void AgentHost::LibraryCloser::operator()(void* library) const { dlclose(library); }

AgentHost::AgentHost(const std::string& libraryPath, ReportSink sink)
    // Kept mapped until the process ends: the agent's process-wide objects (the link, the
    // simulated emulator that saves its chip at exit) live as long as the process.
    : library_(dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)), sink_(std::move(sink)) {
  if (!library_) throw std::runtime_error("cannot load the agent " + libraryPath + ": " + dlerror());
  auto getYGR = reinterpret_cast<void (*)(DebugAgentTable*)>(dlsym(library_.get(), "GetYGR"));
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
