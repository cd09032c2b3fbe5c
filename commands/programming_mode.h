// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Programming mode for the target's non-volatile memories, and chip erase. Pairing enter
// and leave is the callers' duty: nothing here remembers the mode.

#include "commands/agent_status.h"

namespace mkii {

// 0, 256 without a device, else 9; no line is reported.
AgentStatus EnterProgrammingMode();
// 0, 256 without a device, else 9; no line is reported.
AgentStatus LeaveProgrammingMode();
// 0, 256 without a device, 258 with the transfer failures reported, else 9.
AgentStatus EraseChip();

}  // namespace mkii
