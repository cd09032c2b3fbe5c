// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The commands of the emulator's debugWIRE mode beyond the shared debug set (memory, run
// control, breakpoints): synchronising with the target's debugWIRE speed, and leaving
// debugWIRE. Results: 0; 256 without a device; 258 when a transfer failed (reported); 9 when
// the emulator refused, with its response code in responseCode when given.

#include <cstdint>

#include "commands/agent_status.h"
#include "protocol/protocol_facts.h"

namespace mkii {

inline constexpr uint8_t kCmdGetSync = protocol::kCmdGetSync.Byte();
inline constexpr uint8_t kCmdRestoreTarget = protocol::kCmdRestoreTarget.Byte();
inline constexpr uint8_t kRspDebugWireSyncFailed =
    protocol::kRspDebugWireSyncFailed.Byte();  // the target did not answer on its reset pin

// Measures the target's debugWIRE speed (it follows the target's clock) and takes it up.
// Refused with 0xAC when the part does not answer: DWEN unprogrammed, no power cycle since
// it was programmed, RSTDISBL programmed, or a reset line that a capacitor holds down.
AgentStatus DebugWireSync(uint8_t* responseCode = nullptr);

// Leaves debugWIRE until the next power cycle: the reset pin is the reset pin again, so
// ISP works (and can unprogram DWEN for good).
AgentStatus DebugWireDisable(uint8_t* responseCode = nullptr);

}  // namespace mkii
