// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The programming requests of TargetControl (codes 4, 6 and 8).

#include "mkii/debug_agent.h"

namespace mkii {

// Enter programming mode, erase, leave; the first failing status, else 0. The flash page
// cache forgets every page.
AgentStatus EraseTarget();
// Enter programming mode, write the chain until a write fails, leave; the first failing
// status of entering and the writes, else the status of leaving.
AgentStatus ProgramChain(MemoryRequest* first);
// Enter programming mode, read the chain until a read fails, leave: the memories the
// emulator serves only there (fuses, lock bits, signature), and flash read from the chip
// itself, never the cache, for a verify. Statuses as ProgramChain's.
AgentStatus ReadChainInProgrammingMode(MemoryRequest* first);

}  // namespace mkii
