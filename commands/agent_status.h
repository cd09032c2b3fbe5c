// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

#include "mkii/debug_agent.h"

namespace mkii {

// Result of every command function and host callback; 0 is success. The values are the
// public header's, under the names the agent's code uses.
using AgentStatus = ::AgentStatus;

inline constexpr AgentStatus kStatusOk = kAgentOk;
inline constexpr AgentStatus kStatusFlashReadException = kAgentFlashReadException;
inline constexpr AgentStatus kStatusFailed = kAgentFailed;
inline constexpr AgentStatus kStatusConnectException = kAgentConnectException;
inline constexpr AgentStatus kStatusNoBreakpoint = kAgentNoBreakpoint;
inline constexpr AgentStatus kStatusTargetRunning = kAgentTargetRunning;
inline constexpr AgentStatus kStatusNoPageCache = kAgentNoPageCache;
inline constexpr AgentStatus kStatusBadHandle = kAgentBadHandle;
inline constexpr AgentStatus kStatusNotWatchpoint = kAgentNotWatchpoint;
inline constexpr AgentStatus kStatusNoDevice = kAgentNoDevice;
inline constexpr AgentStatus kStatusTransferFailed = kAgentTransferFailed;

}  // namespace mkii
