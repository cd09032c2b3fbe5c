// SPDX-License-Identifier: GPL-3.0-or-later
// The library's one export.

#include <cstring>

#include "agent/call_lock.h"
#include "agent/callbacks.h"
#include "commands/host_report.h"

namespace mkii {
namespace {
constexpr char kAgentName[] = "JtagMkII DebugAgent For Quorvale";
static_assert(sizeof kAgentName == 33);
}  // namespace
}  // namespace mkii

extern "C" void GetYGR(DebugAgentTable* table) {
  std::memcpy(table->AgentName, mkii::kAgentName, sizeof mkii::kAgentName);
  using mkii::Serialized;
  using mkii::WhileRunning;
  table->Connect = Serialized<mkii::Connect, WhileRunning::Wait>::Call;
  table->Disconnect = Serialized<mkii::Disconnect, WhileRunning::Wait>::Call;
  table->ReadMemory = Serialized<mkii::ReadMemory, WhileRunning::Refuse>::Call;
  table->WriteMemory = Serialized<mkii::WriteMemory, WhileRunning::Refuse>::Call;
  table->ReadRegisters = Serialized<mkii::ReadRegisters, WhileRunning::Refuse>::Call;
  table->WriteRegisters = Serialized<mkii::WriteRegisters, WhileRunning::Refuse>::Call;
  table->SetBreakpoint = Serialized<mkii::SetBreakpoint, WhileRunning::Refuse>::Call;
  table->ClearBreakpoint = Serialized<mkii::ClearBreakpoint, WhileRunning::Refuse>::Call;
  table->SetWatchpoint = Serialized<mkii::SetWatchpoint, WhileRunning::Refuse>::Call;
  table->ClearWatchpoint = Serialized<mkii::ClearWatchpoint, WhileRunning::Refuse>::Call;
  // Run holds the lock until the target stops; TargetControl takes it itself, except for
  // the stop request that ends a run.
  table->Run = Serialized<mkii::Run, WhileRunning::Wait>::Call;
  table->ReturnZero = mkii::ReturnZero;
  table->OpenToolWindow = mkii::OpenToolWindow;
  table->TargetControl = mkii::TargetControl;
  table->GetErrorText = mkii::GetErrorText;
  table->DoNothing = mkii::DoNothing;
  mkii::SetHostReportTarget({table->HostWindow, table->ReportMessageId, table->ReportParam});
}
