// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// How a run reaches the part's memories: over JTAG through the agent's memory functions and
// the programming worker, over ISP through the ISP commands. Memory types are the agent's
// (kMemoryFlash, kMemoryEeprom, kMemoryFuses, kMemoryLockBits, kMemorySignature).

#include <cstdint>
#include <functional>
#include <span>

#include "commands/agent_status.h"
#include "programming/programming_worker.h"
#include "tools/mkii/programming_session.h"

namespace mkii::cli {

AgentStatus ReadTargetMemory(const ProgrammingSession& session, uint32_t type, uint32_t address,
                             std::span<uint8_t> bytes);
// Over ISP, flash is written by whole pages; the bytes a write leaves out of a page are
// programmed as 0xFF, which keeps what the page holds.
AgentStatus WriteTargetMemory(const ProgrammingSession& session, uint32_t type, uint32_t address,
                              std::span<const uint8_t> bytes);
AgentStatus EraseTargetChip(const ProgrammingSession& session);

// A program or verify job: on the worker's thread over JTAG (tick every 100 ms while it
// runs), on this thread over ISP. 0, or the failing access's status (9 for a difference).
AgentStatus RunTargetJob(const ProgrammingSession& session, WorkerJob& job, const std::function<void()>& tick);

}  // namespace mkii::cli
