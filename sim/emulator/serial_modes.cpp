// SPDX-License-Identifier: GPL-3.0-or-later
// The protocol engine's ISP and debugWIRE modes: the commands that reach their units
// (isp_engine.h, debugwire_engine.h), and what of the target's fuses and board each needs.

#include <algorithm>

#include "devices/jtag_clock.h"
#include "sim/emulator/protocol_codes.h"
#include "sim/emulator/protocol_engine.h"

namespace mkii::sim {

bool ProtocolEngine::AppliedFuseProgrammed(std::string_view name) const {
  const FuseFieldInfo* field = FindFuseField(profile_, name);
  return field != nullptr && (appliedFuses_[field->byte] & field->mask) == 0;
}

IspConditions ProtocolEngine::IspConditionsNow() const {
  const bool hasSpien = FindFuseField(profile_, "SPIEN") != nullptr;
  const bool resetPinTaken = AppliedFuseProgrammed("RSTDISBL") || debugWire_.HoldsResetPin(DebugWireConditionsNow());
  IspConditions conditions;
  conditions.answers = !clockMissing_ && (!hasSpien || AppliedFuseProgrammed("SPIEN")) && !resetPinTaken;
  conditions.sckFollowed = mkii::IspClockFollowed(jtagClock_, TargetClock());
  conditions.sckHz = realisticTiming_ ? JtagClockHz() : 0;
  conditions.locked = ProgrammingLocked();
  conditions.unreadable = VerificationLocked();
  return conditions;
}

EngineOutput ProtocolEngine::IspPacket(std::span<const uint8_t> args) {
  if (emulatorMode_ != kModeSpi) return Reply(kRspIllegalEmulatorMode);
  if (args.size() < 3) return Reply(kRspFailed);
  if (target_.TargetVoltageMv() < kMinimumTargetVoltageMv) return Reply(kRspNoTargetPower);
  const auto command = args.subspan(2);
  if (command[0] == kIspEnterProgMode && !isp_.Programming()) {
    // Programming enable holds the target in reset, whatever it was doing.
    arrival_.reset();
    target_.Stop();
  }
  IspResult result = isp_.Handle(command, IspConditionsNow());
  EngineOutput out{{kRspSpiData}, std::nullopt, result.busy, false};
  out.reply.insert(out.reply.end(), result.answer.begin(), result.answer.end());
  if (result.changed) dirty_ = true;
  if (result.left) {
    ApplyFuses();
    target_.Reset();  // reset released: the target starts over
    StopTarget(0, kBreakCauseUnspecified);
    out.sessionEnded = true;
  }
  return out;
}

DebugWireConditions ProtocolEngine::DebugWireConditionsNow() const {
  const FuseFieldInfo* dwen = FindFuseField(profile_, "DWEN");
  DebugWireConditions conditions;
  conditions.enabledAtPowerUp = dwen != nullptr && (poweredUpFuses_[dwen->byte] & dwen->mask) == 0;
  conditions.enabled = AppliedFuseProgrammed("DWEN");
  conditions.resetPinDisabled = AppliedFuseProgrammed("RSTDISBL");
  conditions.clocked = !clockMissing_;
  conditions.locked = ProgrammingLocked();
  return conditions;
}

EngineOutput ProtocolEngine::DebugWireCommand(uint8_t code, std::span<const uint8_t> args) {
  if (!args.empty()) return Reply(kRspFailed);
  if (emulatorMode_ != kModeDebugWire) return Reply(kRspIllegalEmulatorMode);
  if (target_.TargetVoltageMv() < kMinimumTargetVoltageMv) return Reply(kRspNoTargetPower);
  const DebugWireResult result = debugWire_.Handle(code, DebugWireConditionsNow());
  if (result.halts && target_.GetRunState() == RunState::Running) {
    StopTarget(target_.ProgramCounter(), kBreakCauseUnspecified);
  }
  if (result.left) {
    dirty_ = true;       // the next process finds the reset pin handed back too
    ClearBreakpoints();  // the debugWIRE session ends here
  }
  return Reply(result.status);
}

}  // namespace mkii::sim
