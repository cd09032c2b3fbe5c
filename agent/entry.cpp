// SPDX-License-Identifier: GPL-3.0-or-later
// The library's one export and the three callbacks that do nothing of substance.

#include <cstring>

#include "agent/callbacks.h"
#include "commands/host_report.h"

namespace mkii {

namespace {
constexpr char kAgentName[] = "JtagMkII DebugAgent For Quorvale";
constexpr char kErrorText[] = "No Error!";
static_assert(sizeof kAgentName == 33);
}  // namespace

int32_t ReturnZero() { return 0; }

const char* GetErrorText() { return kErrorText; }

void DoNothing() {}

}  // namespace mkii

extern "C" void GetYGR(DebugAgentTable* table) {
  std::memcpy(table->AgentName, mkii::kAgentName, sizeof mkii::kAgentName);
  table->Connect = mkii::Connect;
  table->Disconnect = mkii::Disconnect;
  table->ReadMemory = mkii::ReadMemory;
  table->WriteMemory = mkii::WriteMemory;
  table->ReadRegisters = mkii::ReadRegisters;
  table->WriteRegisters = mkii::WriteRegisters;
  table->SetBreakpoint = mkii::SetBreakpoint;
  table->ClearBreakpoint = mkii::ClearBreakpoint;
  table->SetWatchpoint = mkii::SetWatchpoint;
  table->ClearWatchpoint = mkii::ClearWatchpoint;
  table->Run = mkii::Run;
  table->ReturnZero = mkii::ReturnZero;
  table->OpenToolWindow = mkii::OpenToolWindow;
  table->TargetControl = mkii::TargetControl;
  table->GetErrorText = mkii::GetErrorText;
  table->DoNothing = mkii::DoNothing;
  mkii::SetHostReportTarget({table->HostWindow, table->ReportMessageId, table->ReportParam});
}
