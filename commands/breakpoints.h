// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Placing and removing breakpoints in the emulator; the breakpoint layer chooses
// numbers, types and modes.

#include <cstdint>

#include "commands/agent_status.h"

namespace mkii {

inline constexpr uint8_t kBreakTypeProgram = 1;
inline constexpr uint8_t kBreakTypeData = 2;
inline constexpr uint8_t kBreakModeProgram = 3;

// type, number and mode travel as their low bytes. 0, 256 without a device, 258 when
// the write failed (line reported), else 9.
AgentStatus PlaceBreak(uint32_t type, uint32_t number, uint32_t address, uint32_t mode);
AgentStatus RemoveBreak(uint32_t number, uint32_t address);

}  // namespace mkii
