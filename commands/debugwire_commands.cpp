// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/debugwire_commands.h"

#include <array>

#include "commands/exchange.h"

namespace mkii {
namespace {

AgentStatus ExchangeCode(uint8_t code, uint8_t* responseCode) {
  return RunGuarded([&] {
    const std::array<uint8_t, 1> body{code};
    Reply reply;
    const AgentStatus status = ExchangeCommand(body, kTransferRules, kOkReplySize, kReplyTimeoutMs, reply);
    if (status != kStatusOk) return status;
    const auto response = GetResponseCode(reply.sequence, reply.bytes);
    if (responseCode != nullptr && response) *responseCode = *response;
    return response == kRspOk ? kStatusOk : kStatusFailed;
  });
}

}  // namespace

AgentStatus DebugWireSync(uint8_t* responseCode) { return ExchangeCode(kCmdGetSync, responseCode); }

AgentStatus DebugWireDisable(uint8_t* responseCode) { return ExchangeCode(kCmdRestoreTarget, responseCode); }

}  // namespace mkii
