// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The agent's callback table over debugWIRE, which the agent library itself leaves out: the
// same contract as the library's (statuses, memory chains, handles, Run and TargetControl), so
// that the server's target works unchanged, built on the command layer in the emulator's
// debugWIRE mode. What debugWIRE cannot do is refused with its reason in a report line:
//   - Connect: sign-on, debugWIRE mode, the device descriptor, then sync with the target's
//     debugWIRE speed; 9 when the target does not answer on its reset pin (report says why
//     that can be); the target is then reset and stopped at address 0;
//   - one hardware breakpoint; further program breakpoints are the emulator's BREAK
//     instructions in flash; no watchpoints (142);
//   - no chip erase (TargetControl 4 gives 9); TargetControl 6 writes flash and EEPROM in
//     debug mode, where the emulator rewrites each flash page it touches; TargetControl 8
//     reads the signature only: fuses and lock bits need ISP, which debugWIRE holds off.

#include "mkii/debug_agent.h"

namespace mkii::gdb {

// Fills the table's name and callbacks and keeps its report target, as GetYGR does.
void FillDebugWireTable(DebugAgentTable& table);

// Leaves debugWIRE until the target's next power cycle (the emulator's restore target), so
// that ISP reaches the part again; 0, or the command's status.
AgentStatus LeaveDebugWire();

}  // namespace mkii::gdb
