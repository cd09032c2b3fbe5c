// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The two programming requests of TargetControl (codes 4 and 6).

#include "mkii/debug_agent.h"

namespace mkii {

// Enter programming mode, erase, leave; the first failing status, else 0.
AgentStatus EraseTarget();
// Enter programming mode, write the chain until a write fails, leave; the first failing
// status of entering and the writes, else the status of leaving.
AgentStatus ProgramChain(MemoryRequest* first);

}  // namespace mkii
