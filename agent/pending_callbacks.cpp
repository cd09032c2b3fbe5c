// SPDX-License-Identifier: GPL-3.0-or-later
// Callbacks not yet built: each refuses with the general failure status.

#include "agent/callbacks.h"
#include "commands/agent_status.h"

namespace mkii {

AgentStatus Connect(const uint8_t*) { return kStatusFailed; }
AgentStatus Disconnect() { return kStatusFailed; }
AgentStatus ReadMemory(MemoryRequest*) { return kStatusFailed; }
AgentStatus WriteMemory(MemoryRequest*) { return kStatusFailed; }
AgentStatus ReadRegisters(const int32_t*, uint32_t*, uint32_t) { return kStatusFailed; }
AgentStatus WriteRegisters(const int32_t*, const uint32_t*, uint32_t) { return kStatusFailed; }
AgentStatus SetBreakpoint(uint32_t, uint32_t, int32_t*) { return kStatusFailed; }
AgentStatus ClearBreakpoint(int32_t) { return kStatusFailed; }
AgentStatus SetWatchpoint(uint32_t, uint32_t, uint32_t, uint32_t, int32_t*) { return kStatusFailed; }
AgentStatus ClearWatchpoint(int32_t) { return kStatusFailed; }
AgentStatus Run(uint32_t) { return kStatusFailed; }
void OpenToolWindow(const char*) {}
int32_t TargetControl(int32_t, uintptr_t, uintptr_t) { return kStatusFailed; }

}  // namespace mkii
