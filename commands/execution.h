// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Running, stopping, stepping and resetting the target, and its program counter. The
// program counter value passes through exactly as the emulator and the host give it.

#include <cstdint>
#include <optional>

#include "commands/agent_status.h"

namespace mkii {

// All: 0, 256 without a device, 258 when the write failed (line reported), 9 for no or a
// wrong reply or an exception.

// Go; returns once the emulator accepted it, while the target runs.
AgentStatus StartTarget();
// Single step with the two argument bytes, then waits for the break event; a missing
// event is not a failure. stoppedAt, when given, gets the program counter the event
// carries (nothing without an event).
AgentStatus StepTarget(uint32_t firstArgument, uint32_t secondArgument, std::optional<uint32_t>* stoppedAt = nullptr);
// Forced stop with the mode byte, then the break event (9 when it does not come).
AgentStatus StopTarget(uint32_t mode);
// Reset with the flag byte, then the break event (9 when it does not come).
AgentStatus ResetTarget(uint32_t flag);
// Run to address; returns once the emulator accepted it.
AgentStatus RunTargetTo(uint32_t address);
AgentStatus ReadProgramCounter(uint32_t& destination);
AgentStatus WriteProgramCounter(uint32_t value);

}  // namespace mkii
