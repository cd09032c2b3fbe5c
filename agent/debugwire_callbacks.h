// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The debugWIRE table's own callbacks, where they differ from the JTAG table's.

#include <string>
#include <string_view>

#include "mkii/debug_agent.h"

namespace mkii {

AgentStatus ConnectOverDebugWire(const uint8_t* deviceDescriptorBlock);
// Program breakpoints as BREAKs in flash, listed in the journal first.
AgentStatus SetSoftwareBreakpoint(uint32_t address, uint32_t ignored, int32_t* handle);
AgentStatus ClearSoftwareBreakpoint(int32_t handle);

// A new session: the emulator holds none of the BREAKs the table placed before.
void ForgetPlacedBreaks();
// The emulator signed on to (its serial number, hex), whose BREAKs the journal's entries name.
void NoteEmulator(std::string serial);

// A report line saying why, and 9.
AgentStatus Refuse(std::string_view why);

}  // namespace mkii
