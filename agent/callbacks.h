// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The sixteen callbacks that GetYGR hands to the host, in slot order.

#include "mkii/debug_agent.h"

namespace mkii {

AgentStatus Connect(const uint8_t* deviceDescriptorBlock);
AgentStatus Disconnect();
AgentStatus ReadMemory(MemoryRequest* first);
AgentStatus WriteMemory(MemoryRequest* first);
AgentStatus ReadRegisters(const int32_t* numbers, uint32_t* values, uint32_t count);
AgentStatus WriteRegisters(const int32_t* numbers, const uint32_t* values, uint32_t count);
AgentStatus SetBreakpoint(uint32_t address, uint32_t ignored, int32_t* handle);
AgentStatus ClearBreakpoint(int32_t handle);
AgentStatus SetWatchpoint(uint32_t address, uint32_t ignored, uint32_t mode, uint32_t ignored2, int32_t* handle);
AgentStatus ClearWatchpoint(int32_t handle);
AgentStatus Run(uint32_t watchBreakEvents);
int32_t ReturnZero();
void OpenToolWindow(const char* deviceName);
int32_t TargetControl(int32_t code, uintptr_t first, uintptr_t second);
const char* GetErrorText();
void DoNothing();

}  // namespace mkii
