// SPDX-License-Identifier: GPL-3.0-or-later
// The target's supply, which belongs to no one mode: the emulator watches it, off and on
// again is a power-up of the part, and a state file carries it from one process to the next.

#include <algorithm>

#include "sim/emulator/protocol_codes.h"
#include "sim/emulator/protocol_engine.h"

namespace mkii::sim {

void ProtocolEngine::PowerCycle() {
  if (emulatorMode_ == kModeDebugWire) ClearBreakpoints();  // the debugWIRE unit forgets its session
  // Power-up resets the part.
  arrival_.reset();
  target_.Reset();
  StopTarget(target_.ProgramCounter(), kBreakCauseUnspecified);
  programming_ = false;
  isp_.Reset();
  debugWire_.PowerUp();
  poweredUp_ = false;
  dirty_ = true;
  ApplyFuses();
}

void ProtocolEngine::ContinueSupply(const SupplyState& supply) {
  std::copy(supply.poweredUpFuses.begin(), supply.poweredUpFuses.end(), poweredUpFuses_.begin());
  debugWire_.ContinueLeft(supply.debugWireLeft);
  poweredUp_ = true;
}

SupplyState ProtocolEngine::Supply() const { return {poweredUpFuses_, debugWire_.Left()}; }

// The emulator watches the target's supply: off and on again is a power cycle.
void ProtocolEngine::NoticeSupply() {
  if (target_.TargetVoltageMv() < kMinimumTargetVoltageMv) {
    supplyLost_ = true;
  } else if (supplyLost_) {
    supplyLost_ = false;
    PowerCycle();
  }
}

}  // namespace mkii::sim
