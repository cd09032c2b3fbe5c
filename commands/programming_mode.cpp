// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/programming_mode.h"

#include <array>

#include "commands/exchange.h"

namespace mkii {
namespace {

AgentStatus ExchangeCodeForOk(uint8_t code, const ExchangeRules& rules, uint32_t replySize) {
  return RunGuarded([&] {
    const std::array<uint8_t, 1> body{code};
    return ExchangeForOk(body, rules, replySize);
  });
}

}  // namespace

AgentStatus EnterProgrammingMode() {
  return ExchangeCodeForOk(kCmdEnterProgrammingMode, kEnterProgrammingRules, kProgrammingModeReplySize);
}

AgentStatus LeaveProgrammingMode() {
  return ExchangeCodeForOk(kCmdLeaveProgrammingMode, kLeaveProgrammingRules, kProgrammingModeReplySize);
}

AgentStatus EraseChip() { return ExchangeCodeForOk(kCmdChipErase, kTransferRules, kOkReplySize); }

}  // namespace mkii
