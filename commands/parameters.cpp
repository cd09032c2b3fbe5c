// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/parameters.h"

#include <algorithm>
#include <array>
#include <vector>

#include "commands/exchange.h"
#include "link/frame.h"

namespace mkii {

AgentStatus SetParameter(uint8_t id, std::span<const uint8_t> value) {
  return RunGuarded([&] {
    std::vector<uint8_t> body{kCmdSetParameter, id};
    body.insert(body.end(), value.begin(), value.end());
    return ExchangeForOk(body, kParameterRules, kLongReplySize);
  });
}

AgentStatus GetParameter(uint8_t id, std::span<uint8_t> destination, uint32_t* valueLength) {
  if (destination.data() == nullptr || valueLength == nullptr) return kStatusFailed;
  return RunGuarded([&] {
    const std::array<uint8_t, 2> body{kCmdGetParameter, id};
    Reply reply;
    const AgentStatus status = ExchangeCommand(body, kParameterRules, kLongReplySize, kReplyTimeoutMs, reply);
    if (status != kStatusOk) return status;
    const auto frame = DecodeFrame(reply.bytes);
    if (!frame || frame->sequence != reply.sequence || frame->body.empty() || frame->body[0] != kRspParameter) {
      return kStatusFailed;
    }
    const auto value = frame->body.subspan(1);
    if (value.size() <= destination.size()) {
      std::copy(value.begin(), value.end(), destination.begin());
      *valueLength = static_cast<uint32_t>(value.size());
    }
    return kStatusOk;
  });
}

}  // namespace mkii
