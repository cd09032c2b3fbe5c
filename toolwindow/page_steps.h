// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Steps shared by the Fuses, LockBits, Advanced and Auto pages: printf-style texts, the
// logged bracket of programming mode, and one-request reads and writes at address 0.

#include <cstdint>
#include <span>
#include <string>

#include "mkii/debug_agent.h"
#include "programming/message_log.h"

namespace mkii {

#if defined(__GNUC__)
#define MKII_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define MKII_PRINTF_FORMAT
#endif

// printf into a string of any length.
std::string FormatText(const char* format, ...) MKII_PRINTF_FORMAT;

// Enters programming mode and appends "Enter programming mode... OK!" or "... Failed!".
bool EnterProgrammingModeLogged(MessageLog& log);
// Leaves programming mode and appends "Leaving programming mode... OK!" or "... Failed!".
void LeaveProgrammingModeLogged(MessageLog& log);
// The line that leaving programming mode ends an operation with.
const char* LeavingLine(bool succeeded);

// One memory request of the given type at address 0, through the host's memory callbacks.
AgentStatus ReadTargetMemory(uint32_t memoryType, std::span<uint8_t> destination);
AgentStatus WriteTargetMemory(uint32_t memoryType, std::span<const uint8_t> source);

}  // namespace mkii
