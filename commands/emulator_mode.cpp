// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/emulator_mode.h"

#include <array>

#include "commands/exchange.h"
#include "commands/parameters.h"

namespace mkii {

AgentStatus SetEmulatorMode(EmulatorMode mode) {
  const std::array<uint8_t, 1> value{static_cast<uint8_t>(mode)};
  return SetParameter(kParamEmulatorMode, value);
}

AgentStatus SetEmulatorMode(EmulatorMode mode, bool (*stopLostTarget)()) {
  const std::array<uint8_t, 3> body{kCmdSetParameter, kParamEmulatorMode, static_cast<uint8_t>(mode)};
  Reply reply;
  const AgentStatus status =
      RunGuarded([&] { return ExchangeCommand(body, kParameterRules, kLongReplySize, kReplyTimeoutMs, reply); });
  if (status != kStatusOk) return status;
  const auto code = GetResponseCode(reply.sequence, reply.bytes);
  if (code == kRspOk) return kStatusOk;
  if (code != kRspIllegalMcuState || !stopLostTarget()) return kStatusFailed;
  return SetEmulatorMode(mode);
}

}  // namespace mkii
