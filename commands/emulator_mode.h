// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The interface through which the emulator reaches its target: the emulator-mode parameter
// (0x03). Each mode has its own commands: JTAG the whole debug and programming set, ISP the
// ISP packet, debugWIRE the debug set with sync and restore-target.

#include <cstdint>

#include "commands/agent_status.h"
#include "protocol/protocol_facts.h"

namespace mkii {

enum class EmulatorMode : uint8_t {
  DebugWire = protocol::kModeDebugWire.Byte(),
  Jtag = protocol::kModeJtag.Byte(),
  Unknown = protocol::kModeUnknown.Byte(),  // what the emulator reports before a host chose one
  Isp = protocol::kModeSpi.Byte(),          // the emulator's SPI mode
};

// 0, 256 without a device, else 9 (the emulator refuses a change while the target runs).
AgentStatus SetEmulatorMode(EmulatorMode mode);
// The same, but a refusal because the target runs or is in programming mode (0xA5) calls
// stopLostTarget, and once that stopped the target, the mode is asked for once more.
AgentStatus SetEmulatorMode(EmulatorMode mode, bool (*stopLostTarget)());

}  // namespace mkii
