// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// How a session reaches the part's memories, all on the calling thread: over JTAG through
// the agent's memory functions and the programming worker's jobs, over ISP through the ISP
// commands. mkii's commands use it, and so does the GDB server for the fuses of a debugWIRE
// part, which it reaches over ISP. Memory types are the agent's (kMemoryFlash, kMemoryEeprom,
// kMemoryFuses, kMemoryLockBits, kMemorySignature).

#include <cstdint>
#include <functional>
#include <span>

#include "commands/agent_status.h"
#include "programming/programming_session.h"
#include "programming/programming_worker.h"

namespace mkii {

AgentStatus ReadTargetMemory(const ProgrammingSession& session, uint32_t type, uint32_t address,
                             std::span<uint8_t> bytes);
// Over ISP, flash is written by whole pages; the bytes a write leaves out of a page are
// programmed as 0xFF, which keeps what the page holds.
AgentStatus WriteTargetMemory(const ProgrammingSession& session, uint32_t type, uint32_t address,
                              std::span<const uint8_t> bytes);
AgentStatus EraseTargetChip(const ProgrammingSession& session);

// A program or verify job, on this thread: over JTAG the programming worker's, whose report
// lines reach this thread's host window at once (tick once when it is done), over ISP the ISP
// commands'. 0, or the failing access's status (9 for a difference).
AgentStatus RunTargetJob(const ProgrammingSession& session, WorkerJob& job, const std::function<void()>& tick);

}  // namespace mkii
