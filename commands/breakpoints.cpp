// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/breakpoints.h"

#include <vector>

#include "commands/exchange.h"

namespace mkii {

AgentStatus PlaceBreak(uint32_t type, uint32_t number, uint32_t address, uint32_t mode) {
  return RunGuarded([&] {
    std::vector<uint8_t> body{kCmdSetBreakpoint, static_cast<uint8_t>(type), static_cast<uint8_t>(number)};
    AppendLittleEndian32(body, address);
    body.push_back(static_cast<uint8_t>(mode));
    return ExchangeForOk(body, kControlRules, kOkReplySize);
  });
}

AgentStatus RemoveBreak(uint32_t number, uint32_t address) {
  return RunGuarded([&] {
    std::vector<uint8_t> body{kCmdClearBreakpoint, static_cast<uint8_t>(number)};
    AppendLittleEndian32(body, address);
    return ExchangeForOk(body, kControlRules, kOkReplySize);
  });
}

}  // namespace mkii
