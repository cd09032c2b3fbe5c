// SPDX-License-Identifier: GPL-3.0-or-later
// The debugWIRE table: the JTAG table's callbacks where debugWIRE serves them alike, its own
// where it differs, and what it lacks refused with the reason every host gives.

#include "agent/debugwire_table.h"

#include <cstring>
#include <optional>

#include "agent/callbacks.h"
#include "agent/debugwire_callbacks.h"
#include "agent/run_state.h"
#include "agent/way_to_chip.h"
#include "commands/execution.h"
#include "commands/host_report.h"
#include "commands/memory.h"

namespace mkii {
namespace {

constexpr int32_t kProgramCounterRegister = 1024;

// The program counter the last single step's break event carried, until anything else may
// move it: each exchange crosses the one wire at the target's clock / 128, and the step's
// own event has told it already.
std::optional<uint32_t> steppedTo;

AgentStatus RefuseLacking(Offer lacking, std::string_view instead = {}) {
  return Refuse(Refusal(kDebugWireWay, lacking) + std::string(instead));
}

AgentStatus ConnectKeepingNoStep(const uint8_t* block) {
  steppedTo.reset();
  return ConnectOverDebugWire(block);
}

AgentStatus NoWatchpoints(uint32_t, uint32_t, uint32_t, uint32_t, int32_t* handle) {
  *handle = kNoHandle;
  ReportToHost("%s\r\n", Refusal(kDebugWireWay, Offer::Watchpoints).c_str());
  return kStatusNoBreakpoint;
}

// Flash and EEPROM in debug mode: the emulator erases and writes each flash page it touches.
AgentStatus WriteInDebugMode(MemoryRequest request) {
  switch (request.type) {
    case kMemoryFlash:
      request.type = kMemoryProgram;
      break;
    case kMemoryEeprom:
      request.type = kMemoryDebugEeprom;
      break;
    default:
      return RefuseLacking(Offer::Fuses);
  }
  request.next = nullptr;
  const AgentStatus status = WriteMemoryBlock(request);
  InvalidateFlashPageCache();
  return status;
}

AgentStatus ProgramInDebugMode(MemoryRequest* first) {
  if (TargetIsRunning()) return kStatusTargetRunning;
  for (MemoryRequest* request = first; request != nullptr; request = request->next) {
    if (const AgentStatus status = WriteInDebugMode(*request); status != kStatusOk) return status;
  }
  return kStatusOk;
}

// debugWIRE has no programming mode: it reads the part's signature itself, and flash by the
// debug reads (the table forgets its page cache at every write and every failed exchange).
AgentStatus ReadWithoutProgrammingMode(MemoryRequest* first) {
  for (MemoryRequest* request = first; request != nullptr; request = request->next) {
    MemoryRequest one = *request;
    one.next = nullptr;
    AgentStatus status = kStatusOk;
    if (one.type == kMemoryFlash) {
      one.type = kMemoryProgram;
      status = ReadMemory(&one);
    } else if (one.type == kMemorySignature) {
      status = ReadMemoryBlock(one);
    } else {
      return RefuseLacking(Offer::Fuses);
    }
    if (status != kStatusOk) return status;
  }
  return kStatusOk;
}

// A single step that keeps the program counter its break event gives.
AgentStatus StepKeepingTheCounter(uintptr_t first, uintptr_t second) {
  return StepTarget(static_cast<uint32_t>(first), static_cast<uint32_t>(second), &steppedTo);
}

int32_t TargetControlOverDebugWire(int32_t code, uintptr_t first, uintptr_t second) {
  // A stop request comes from another thread while a run or a range step goes on, and moves
  // nothing itself: what it stops says where.
  if (code != kControlStep && code != kControlStop) steppedTo.reset();
  try {
    switch (code) {
      case kControlStep:
        return StepKeepingTheCounter(first, second);
      case kControlErase:
        return RefuseLacking(Offer::ChipErase, ": flash is rewritten page by page");
      case kControlProgram:
        return ProgramInDebugMode(reinterpret_cast<MemoryRequest*>(first));
      case kControlReadInProgrammingMode:
        return ReadWithoutProgrammingMode(reinterpret_cast<MemoryRequest*>(first));
      default:
        return TargetControl(code, first, second);
    }
  } catch (const MemoryInterrupted&) {
    ReportToHost("Unknown Error\r\n");
    return kStatusFailed;
  }
}

// The program counter alone, right after a step, is the one its break event carried.
AgentStatus ReadRegistersOverDebugWire(const int32_t* numbers, uint32_t* values, uint32_t count) {
  if (count == 1 && numbers[0] == kProgramCounterRegister && steppedTo && !TargetIsRunning()) {
    values[0] = *steppedTo;
    return kStatusOk;
  }
  return ReadRegisters(numbers, values, count);
}

AgentStatus WriteRegistersOverDebugWire(const int32_t* numbers, const uint32_t* values, uint32_t count) {
  steppedTo.reset();
  return WriteRegisters(numbers, values, count);
}

AgentStatus RunOverDebugWire(uint32_t watchBreakEvents) {
  steppedTo.reset();
  return Run(watchBreakEvents);
}

AgentStatus DisconnectOverDebugWire() {
  steppedTo.reset();
  return Disconnect();
}

void NoToolWindow(const char*) { ReportToHost("The programming tool window needs JTAG.\r\n"); }

}  // namespace

AgentStatus Refuse(std::string_view why) {
  ReportToHost("%.*s\r\n", static_cast<int>(why.size()), why.data());
  return kStatusFailed;
}

void FillDebugWireTable(DebugAgentTable& table) {
  std::strncpy(table.AgentName, "mkii debugWIRE", sizeof table.AgentName - 1);
  table.Connect = ConnectKeepingNoStep;
  table.Disconnect = DisconnectOverDebugWire;
  table.ReadMemory = ReadMemory;
  table.WriteMemory = WriteMemory;
  table.ReadRegisters = ReadRegistersOverDebugWire;
  table.WriteRegisters = WriteRegistersOverDebugWire;
  table.SetBreakpoint = SetSoftwareBreakpoint;
  table.ClearBreakpoint = ClearSoftwareBreakpoint;
  table.SetWatchpoint = NoWatchpoints;
  table.ClearWatchpoint = ClearWatchpoint;
  table.Run = RunOverDebugWire;
  table.ReturnZero = ReturnZero;
  table.OpenToolWindow = NoToolWindow;
  table.TargetControl = TargetControlOverDebugWire;
  table.GetErrorText = GetErrorText;
  table.DoNothing = DoNothing;
  SetHostReportTarget({table.HostWindow, table.ReportMessageId, table.ReportParam});
}

}  // namespace mkii
