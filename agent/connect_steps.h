// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The steps of a Connect that every way to the chip takes: the emulator mode, the device
// descriptor, the state a session starts with, and the guard around the whole.

#include <cstdint>

#include "commands/agent_status.h"
#include "commands/emulator_mode.h"

namespace mkii {

// Runs the steps of a sequence while none has failed; the first failure is the result.
class StepSequence {
 public:
  template <typename Step>
  void IfOk(Step step) {
    if (status_ == kStatusOk) status_ = step();
  }
  AgentStatus status() const { return status_; }

 private:
  AgentStatus status_ = kStatusOk;
};

// Stops a target that an earlier session lost track of: left running by a stop that failed
// (or the emulator replugged meanwhile), or in programming mode by a leave that never
// arrived. 0 when there was nothing to stop or it is stopped now, else the failing status.
AgentStatus StopLostTarget();

// The emulator mode; a refusal because an earlier session's target still runs stops it and
// asks once more.
AgentStatus EnterEmulatorMode(EmulatorMode mode);

// Keeps the host's block, for the page caches, whatever the steps before it came to.
void KeepDeviceDescriptor(const uint8_t* block);
// Hands the kept block to the emulator. A host that hands over none gets a failed step,
// never a crash.
AgentStatus SendDeviceDescriptor(const uint8_t* block);

// Without a device 256; an exception ends it with 129 and a report line.
AgentStatus ConnectGuarded(AgentStatus (*steps)(const uint8_t* block), const uint8_t* block);

}  // namespace mkii
