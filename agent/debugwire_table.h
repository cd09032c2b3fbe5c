// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The agent's callback table over debugWIRE, which the library leaves out (GetYGR fills the
// JTAG one only): a host in the same process takes it. The same contract as the JTAG table
// (statuses, memory chains, handles, Run and TargetControl), built on the same core and
// connect steps in the emulator's debugWIRE mode. kDebugWireWay says what it offers; what
// it lacks is refused with its reason (Refusal) in a report line:
//   - Connect: sign-on, debugWIRE mode, the target's power, sync with the target's
//     debugWIRE speed (9 when the target does not answer on its reset pin; the report says
//     why that can be), the device descriptor; the target is then reset and stopped at 0;
//   - every program breakpoint is the emulator's BREAK instruction in flash (the unit's one
//     comparator is the emulator's own, for stepping and run-to), listed in the breakpoint
//     journal before it is set and taken off once it is cleared; no watchpoints (142);
//   - no chip erase (TargetControl 4 gives 9); TargetControl 6 writes flash and EEPROM in
//     debug mode, where the emulator rewrites each flash page it touches; TargetControl 8
//     reads the signature, and flash by the debug reads: fuses and lock bits need ISP.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/break_ledger.h"
#include "mkii/debug_agent.h"

namespace mkii {

// Fills the table's name and callbacks and keeps its report target, as GetYGR does.
void FillDebugWireTable(DebugAgentTable& table);

// The journal the BREAKs are listed in, and the part they go into; until it is given,
// breakpoints are refused.
void UseBreakJournal(std::unique_ptr<BreakLedger> journal, std::string_view part);

// Puts back the program's words under the BREAKs the journal lists for this part and
// emulator, which a lost session left in flash. Called right after a connect, while the
// emulator holds no breakpoint of its own. Lines for the log saying what it did; none when
// the journal lists nothing.
std::vector<std::string> RestoreJournaledBreaks();

// The serial number of the emulator last signed on to, hex.
std::string SignedOnEmulator();

// How many BREAKs of this part and emulator the journal lists.
std::size_t JournaledBreaks();

// Leaves debugWIRE until the target's next power cycle (the emulator's restore target), so
// that ISP reaches the part again; 0, or the command's status.
AgentStatus LeaveDebugWire();

}  // namespace mkii
