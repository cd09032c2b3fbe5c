// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/gdbserver/debugwire_agent.h"

#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "agent/callbacks.h"
#include "agent/run_state.h"
#include "commands/debugwire_commands.h"
#include "commands/device_descriptor.h"
#include "commands/emulator_mode.h"
#include "commands/exchange.h"
#include "commands/execution.h"
#include "commands/host_report.h"
#include "commands/memory.h"
#include "commands/parameters.h"
#include "link/emulator_device.h"

namespace mkii::gdb {
namespace {

enum RequestCode : int32_t {
  kRequestStop = 1,
  kRequestStep = 2,
  kRequestErase = 4,
  kRequestProgram = 6,
  kRequestReadInProgrammingMode = 8
};
constexpr int32_t kProgramCounterRegister = 1024;

// The program counter the last single step's break event carried, until anything else may
// move it: each exchange crosses the one wire at the target's clock / 128, and the step's
// own event has told it already.
std::optional<uint32_t> steppedTo;

constexpr uint32_t kMemoryDebugEeprom = 0x22;
constexpr uint8_t kResetToAddressZero = 1;
constexpr uint16_t kLowestTargetMillivolts = 1800;
constexpr std::size_t kHardwareBreakpoints = 1;

AgentStatus Refuse(const char* why) {
  ReportToHost("%s\r\n", why);
  return kStatusFailed;
}

AgentStatus CheckTargetPower() {
  std::array<uint8_t, 2> value{};
  uint32_t length = 0;
  const AgentStatus status = GetParameter(kParamTargetVoltage, value, &length);
  if (status != kStatusOk || length != value.size()) return status;
  const auto millivolts = static_cast<uint16_t>(value[0] | value[1] << 8);
  if (millivolts >= kLowestTargetMillivolts) return kStatusOk;
  ReportToHost("the target has no power (%u.%02u V on the emulator's VTref pin)\r\n", millivolts / 1000u,
               millivolts % 1000u / 10u);
  return kStatusFailed;
}

constexpr uint8_t kMcuRunning = 1;

// A target an earlier session left running (its stop failed, or the emulator was replugged
// meanwhile) is stopped: the emulator keeps its mode and takes no descriptor while it runs.
AgentStatus StopLostTarget() {
  std::array<uint8_t, 1> state{};
  uint32_t length = 0;
  const AgentStatus status = GetParameter(kParamMcuState, state, &length);
  if (status != kStatusOk || length != 1 || state[0] != kMcuRunning) return status;
  return StopTarget(GetStopMode());
}

AgentStatus SetDebugWireMode() {
  if (SetEmulatorMode(EmulatorMode::DebugWire) == kStatusOk) return kStatusOk;
  StopLostTarget();
  return SetEmulatorMode(EmulatorMode::DebugWire);
}

AgentStatus Sync() {
  uint8_t code = 0;
  const AgentStatus status = DebugWireSync(&code);
  if (status == kStatusFailed && code == kRspDebugWireSyncFailed) {
    return Refuse(
        "the target does not answer on debugWIRE: DWEN is unprogrammed, or the power was not cycled since it was "
        "programmed, or RSTDISBL or a lock bit is programmed, or a capacitor or reset circuit holds the reset line");
  }
  return status;
}

// The debugWIRE unit compares the program counter with one address; the agent's other slots
// are taken from the start, so further program breakpoints go to the emulator unnumbered.
void KeepOneBreakSlot() {
  FreeAllBreakSlots();
  auto& slots = Breaks().slots;
  for (std::size_t i = kHardwareBreakpoints; i < slots.size(); ++i) slots[i].free = false;
}

AgentStatus ConnectSteps(const uint8_t* block) {
  if (block == nullptr) return kStatusFailed;
  StoreDeviceDescriptor(std::span<const uint8_t, kDeviceDescriptorBlockSize>(block, kDeviceDescriptorBlockSize));
  for (const auto step : {+[] { return SignOn(); }, +[] { return SetDebugWireMode(); },
                          +[] { return CheckTargetPower(); }, +[] { return Sync(); }, +[] { return StopLostTarget(); },
                          +[] { return SetDeviceDescriptor(GetStoredDeviceDescriptor()); },
                          +[] { return ResetTarget(kResetToAddressZero); }}) {
    if (const AgentStatus status = step(); status != kStatusOk) return status;
  }
  CreateRunStopEvent();
  KeepOneBreakSlot();
  SetTargetRunState(kTargetStopped);
  return kStatusOk;
}

AgentStatus ConnectOverDebugWire(const uint8_t* block) {
  steppedTo.reset();
  try {
    if (!GetEmulatorDevice()) return kStatusNoDevice;
    return ConnectSteps(block);
  } catch (...) {
    ReportToHost("Unknown Error");
    return kStatusConnectException;
  }
}

AgentStatus NoWatchpoints(uint32_t, uint32_t, uint32_t, uint32_t, int32_t* handle) {
  *handle = kNoHandle;
  ReportToHost("debugWIRE has no data breakpoints\r\n");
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
      return Refuse("fuses and lock bits are written over ISP, which debugWIRE holds off the reset pin");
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

// debugWIRE reads the part's signature; what else programming mode serves needs ISP.
AgentStatus ReadSignatureOnly(MemoryRequest* first) {
  for (MemoryRequest* request = first; request != nullptr; request = request->next) {
    if (request->type != kMemorySignature) {
      return Refuse("fuses and lock bits are read over ISP, which debugWIRE holds off the reset pin");
    }
    MemoryRequest one = *request;
    one.next = nullptr;
    if (const AgentStatus status = ReadMemoryBlock(one); status != kStatusOk) return status;
  }
  return kStatusOk;
}

// A single step that keeps the program counter its break event gives.
AgentStatus StepKeepingTheCounter(uintptr_t first, uintptr_t second) {
  return StepTarget(static_cast<uint32_t>(first), static_cast<uint32_t>(second), &steppedTo);
}

int32_t DebugWireTargetControl(int32_t code, uintptr_t first, uintptr_t second) {
  // A stop request comes from another thread while a run or a range step goes on, and moves
  // nothing itself: what it stops says where.
  if (code != kRequestStep && code != kRequestStop) steppedTo.reset();
  try {
    switch (code) {
      case kRequestStep:
        return StepKeepingTheCounter(first, second);
      case kRequestErase:
        return Refuse("debugWIRE has no chip erase: flash is rewritten page by page");
      case kRequestProgram:
        return ProgramInDebugMode(reinterpret_cast<MemoryRequest*>(first));
      case kRequestReadInProgrammingMode:
        return ReadSignatureOnly(reinterpret_cast<MemoryRequest*>(first));
      default:
        return mkii::TargetControl(code, first, second);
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
  return mkii::ReadRegisters(numbers, values, count);
}

AgentStatus WriteRegistersOverDebugWire(const int32_t* numbers, const uint32_t* values, uint32_t count) {
  steppedTo.reset();
  return mkii::WriteRegisters(numbers, values, count);
}

AgentStatus RunOverDebugWire(uint32_t watchBreakEvents) {
  steppedTo.reset();
  return mkii::Run(watchBreakEvents);
}

AgentStatus DisconnectOverDebugWire() {
  steppedTo.reset();
  return mkii::Disconnect();
}

int32_t ReturnZeroOverDebugWire() { return 0; }
void NoToolWindow(const char*) { ReportToHost("The programming tool window needs JTAG.\r\n"); }
const char* NoErrorText() { return "No Error!"; }
void Nothing() {}

}  // namespace

void FillDebugWireTable(DebugAgentTable& table) {
  std::strncpy(table.AgentName, "mkii debugWIRE", sizeof table.AgentName - 1);
  table.Connect = ConnectOverDebugWire;
  table.Disconnect = DisconnectOverDebugWire;
  table.ReadMemory = mkii::ReadMemory;
  table.WriteMemory = mkii::WriteMemory;
  table.ReadRegisters = ReadRegistersOverDebugWire;
  table.WriteRegisters = WriteRegistersOverDebugWire;
  table.SetBreakpoint = mkii::SetBreakpoint;
  table.ClearBreakpoint = mkii::ClearBreakpoint;
  table.SetWatchpoint = NoWatchpoints;
  table.ClearWatchpoint = mkii::ClearWatchpoint;
  table.Run = RunOverDebugWire;
  table.ReturnZero = ReturnZeroOverDebugWire;
  table.OpenToolWindow = NoToolWindow;
  table.TargetControl = DebugWireTargetControl;
  table.GetErrorText = NoErrorText;
  table.DoNothing = Nothing;
  SetHostReportTarget({table.HostWindow, table.ReportMessageId, table.ReportParam});
}

AgentStatus LeaveDebugWire() { return DebugWireDisable(); }

}  // namespace mkii::gdb
