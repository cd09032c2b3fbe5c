// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The agent library loaded as any debugger host loads it: dlopen or LoadLibrary, GetYGR with a host window
// for its report lines, then the callbacks of the table it fills in. Nothing else of the
// library is used. Over debugWIRE, which the library leaves out, the table is the agent
// core's debugWIRE table (agent/debugwire_table.h), linked in, with the same host window.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mkii/debug_agent.h"

namespace mkii::gdb {

// Receives each report line of the agent on the thread that created the AgentHost.
using ReportSink = std::function<void(std::string_view line)>;

class AgentHost {
 public:
  // Throws std::runtime_error saying what failed (library not found, no GetYGR).
  AgentHost(const std::string& libraryPath, ReportSink sink);
  // The agent core's debugWIRE table.
  explicit AgentHost(ReportSink sink);
  ~AgentHost();
  AgentHost(const AgentHost&) = delete;
  AgentHost& operator=(const AgentHost&) = delete;

  const DebugAgentTable& Agent() const { return table_; }

 private:
  void OpenHostWindow();
  static intptr_t DeliverReport(void* context, uint32_t message, uint32_t wparam, const char* text);

  ReportSink sink_;
  uint32_t window_ = 0;
  DebugAgentTable table_{};
};

}  // namespace mkii::gdb
