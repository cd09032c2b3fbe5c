// SPDX-License-Identifier: GPL-3.0-or-later
// The protocol engine's ISP and debugWIRE modes: the ISP packet, debugWIRE's sync and
// restore-target, and what of the target's fuses and board each of them needs.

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
  const bool resetPinTaken = AppliedFuseProgrammed("RSTDISBL") || (AppliedFuseProgrammed("DWEN") && !debugWireLeft_);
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

// debugWIRE runs while DWEN is programmed since the last power-up, the lock bits are
// unprogrammed, RSTDISBL is unprogrammed, the part has its clock, and no restore-target
// handed the reset pin back.
bool ProtocolEngine::DebugWireAnswers() const {
  const FuseFieldInfo* dwen = FindFuseField(profile_, "DWEN");
  if (dwen == nullptr) return false;
  const bool enabledAtPowerUp = (poweredUpFuses_[dwen->byte] & dwen->mask) == 0;
  return enabledAtPowerUp && AppliedFuseProgrammed("DWEN") && !AppliedFuseProgrammed("RSTDISBL") && !clockMissing_ &&
         !ProgrammingLocked() && !debugWireLeft_;
}

EngineOutput ProtocolEngine::GetSync(std::span<const uint8_t> args) {
  if (!args.empty()) return Reply(kRspFailed);
  if (emulatorMode_ != kModeDebugWire) return Reply(kRspIllegalEmulatorMode);
  if (target_.TargetVoltageMv() < kMinimumTargetVoltageMv) return Reply(kRspNoTargetPower);
  if (!DebugWireAnswers()) return Reply(kRspDebugWireSyncFailed);
  // The sync is a break on the dW line, which the part answers with 0x55 to give its speed;
  // a break is also how a debugger halts it, so a target left running stops here.
  if (target_.GetRunState() == RunState::Running) StopTarget(target_.ProgramCounter(), kBreakCauseUnspecified);
  return Reply(kRspOk);
}

EngineOutput ProtocolEngine::RestoreTarget(std::span<const uint8_t> args) {
  EngineOutput out = GetSync(args);
  if (out.reply[0] == kRspOk) {
    debugWireLeft_ = true;
    dirty_ = true;       // the next process finds the reset pin handed back too
    ClearBreakpoints();  // the debugWIRE session ends here
  }
  return out;
}

}  // namespace mkii::sim
