// SPDX-License-Identifier: GPL-3.0-or-later
// Connect over debugWIRE: the JTAG table's connect steps where debugWIRE takes them, and its
// own (the target's power, the sync with its speed, the reset to address 0).

#include <array>
#include <cstdio>
#include <span>
#include <string>

#include "agent/connect_steps.h"
#include "agent/debugwire_callbacks.h"
#include "agent/debugwire_table.h"
#include "agent/run_state.h"
#include "commands/debugwire_commands.h"
#include "commands/exchange.h"
#include "commands/execution.h"
#include "commands/host_report.h"
#include "commands/parameters.h"

namespace mkii {
namespace {

constexpr uint8_t kResetToAddressZero = 1;
constexpr uint16_t kLowestTargetMillivolts = 1800;
constexpr std::size_t kSerialOffset = 10;  // in the sign-on reply: six bytes
constexpr std::size_t kSerialBytes = 6;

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

AgentStatus SignOnAndNoteSerial() {
  SignOnInfo info;
  const AgentStatus status = SignOn(&info);
  if (status != kStatusOk) return status;  // the last one signed on to stays named
  std::string serial;
  for (const uint8_t byte : std::span(info.header).subspan(kSerialOffset, kSerialBytes)) {
    std::array<char, 3> hex{};
    std::snprintf(hex.data(), hex.size(), "%02X", byte);
    serial += hex.data();
  }
  NoteEmulator(std::move(serial));
  return status;
}

AgentStatus ConnectSteps(const uint8_t* block) {
  if (block == nullptr) return kStatusFailed;
  KeepDeviceDescriptor(block);
  ForgetPlacedBreaks();
  StepSequence steps;
  steps.IfOk([] { return SignOnAndNoteSerial(); });
  steps.IfOk([] { return EnterEmulatorMode(EmulatorMode::DebugWire); });
  steps.IfOk([] { return CheckTargetPower(); });
  steps.IfOk([] { return Sync(); });
  // The emulator keeps its mode and takes no descriptor while a lost session's target runs.
  steps.IfOk([] { return StopLostTarget(); });
  steps.IfOk([block] { return SendDeviceDescriptor(block); });
  steps.IfOk([] { return ResetTarget(kResetToAddressZero); });
  if (steps.status() != kStatusOk) return steps.status();
  CreateRunStopEvent();
  // The unit has no program counter comparator for the host: its one comparator is the
  // emulator's, for single steps and run-to ("debugWIRE Software Breakpoints" in Microchip's
  // debugger user guides; "tinyAVR and megaAVR (debugWIRE) devices have no hardware
  // breakpoint resources" in their EDBG protocol).
  TakeAllBreakSlots();
  SetTargetRunState(kTargetStopped);
  return kStatusOk;
}

}  // namespace

AgentStatus ConnectOverDebugWire(const uint8_t* deviceDescriptorBlock) {
  return ConnectGuarded(ConnectSteps, deviceDescriptorBlock);
}

AgentStatus LeaveDebugWire() { return DebugWireDisable(); }

}  // namespace mkii
