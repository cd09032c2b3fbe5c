// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

namespace mkii {

// Result of every command function and host callback; 0 is success.
using AgentStatus = int32_t;

inline constexpr AgentStatus kStatusOk = 0;
inline constexpr AgentStatus kStatusFlashReadException = 6;
inline constexpr AgentStatus kStatusFailed = 9;
inline constexpr AgentStatus kStatusConnectException = 129;
inline constexpr AgentStatus kStatusNoBreakpoint = 142;
inline constexpr AgentStatus kStatusTargetRunning = 158;
inline constexpr AgentStatus kStatusNoPageCache = 159;
inline constexpr AgentStatus kStatusBadHandle = 160;
inline constexpr AgentStatus kStatusNotWatchpoint = 161;
inline constexpr AgentStatus kStatusNoDevice = 256;
inline constexpr AgentStatus kStatusTransferFailed = 258;

}  // namespace mkii
