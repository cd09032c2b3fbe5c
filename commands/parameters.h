// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The emulator's numbered parameters: set (0x02) and get (0x03).

#include <cstdint>
#include <span>

#include "commands/agent_status.h"
#include "protocol/protocol_facts.h"

namespace mkii {

inline constexpr uint8_t kParamEmulatorMode = protocol::kParEmulatorMode.Byte();
inline constexpr uint8_t kParamTargetVoltage = protocol::kParTargetVoltage.Byte();  // 2 bytes, millivolts
inline constexpr uint8_t kParamJtagClock = protocol::kParJtagClock.Byte();
inline constexpr uint8_t kParamTimersRunning = protocol::kParTimersRunning.Byte();
inline constexpr uint8_t kParamJtagId = protocol::kParJtagId.Byte();      // 4 bytes
inline constexpr uint8_t kParamMcuState = protocol::kParMcuState.Byte();  // 1 byte: 0 stopped, 1 running, 2 programming
inline constexpr uint8_t kParamDaisyChain = protocol::kParDaisyChain.Byte();
inline constexpr uint8_t kParamProgramEntryPoint = protocol::kParProgramEntryPoint.Byte();
inline constexpr uint8_t kParamConnectOption = protocol::kParEnableIdrInRunMode.Byte();
inline constexpr uint8_t kParamResetBracket = protocol::kParResetOption.Byte();

// Sends the value bytes unchanged: 0, 256 without a device, else 9.
AgentStatus SetParameter(uint8_t id, std::span<const uint8_t> value);

// Copies the value into destination and sets valueLength. A value longer than destination
// is not copied (destination and valueLength untouched) and still gives 0. A missing
// destination or valueLength gives 9 without sending anything.
AgentStatus GetParameter(uint8_t id, std::span<uint8_t> destination, uint32_t* valueLength);

}  // namespace mkii
