// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The emulator's numbered parameters: set (0x02) and get (0x03).

#include <cstdint>
#include <span>

#include "commands/agent_status.h"

namespace mkii {

inline constexpr uint8_t kParamEmulatorMode = 0x03;
inline constexpr uint8_t kParamTargetVoltage = 0x06;  // 2 bytes, millivolts
inline constexpr uint8_t kParamJtagClock = 0x07;
inline constexpr uint8_t kParamTimersRunning = 0x09;
inline constexpr uint8_t kParamJtagId = 0x0E;    // 4 bytes
inline constexpr uint8_t kParamMcuState = 0x1A;  // 1 byte: 0 stopped, 1 running, 2 programming
inline constexpr uint8_t kParamDaisyChain = 0x1B;
inline constexpr uint8_t kParamProgramEntryPoint = 0x1F;
inline constexpr uint8_t kParamConnectOption = 0x23;
inline constexpr uint8_t kParamResetBracket = 0x29;

// Sends the value bytes unchanged: 0, 256 without a device, else 9.
AgentStatus SetParameter(uint8_t id, std::span<const uint8_t> value);

// Copies the value into destination and sets valueLength. A value longer than destination
// is not copied (destination and valueLength untouched) and still gives 0. A missing
// destination or valueLength gives 9 without sending anything.
AgentStatus GetParameter(uint8_t id, std::span<uint8_t> destination, uint32_t* valueLength);

}  // namespace mkii
