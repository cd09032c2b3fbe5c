// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/emulator/fault_rule_set.h"

#include <utility>

#include "link/frame.h"
#include "sim/emulator/protocol_codes.h"

namespace mkii::sim {
namespace {

uint16_t PreviousSequence(uint16_t sequence) {
  return sequence == 0 || sequence == kEventSequence ? 0xFFFE : static_cast<uint16_t>(sequence - 1);
}

}  // namespace

void FaultRuleSet::Add(FaultRule rule) {
  if (rule.remaining != 0) rules_.push_back(std::move(rule));
}

void FaultRuleSet::Clear() {
  rules_.clear();
  armedReadTimeouts_ = 0;
}

size_t FaultRuleSet::Pending() const { return rules_.size() + static_cast<size_t>(armedReadTimeouts_); }

void FaultRuleSet::DropUsedUp() {
  std::erase_if(rules_, [](const FaultRule& rule) { return rule.remaining == 0; });
}

// A write rule matches the command the frame carries (any frame, for a rule without one).
std::optional<uint32_t> FaultRuleSet::TakeWriteFailure(std::optional<uint8_t> code) {
  for (auto& rule : rules_) {
    if (rule.action != FaultAction::FailWrite || (rule.command && rule.command != code)) continue;
    if (rule.skip > 0) {
      --rule.skip;
      continue;
    }
    if (rule.remaining > 0) --rule.remaining;
    const uint32_t status = rule.writeStatus;
    DropUsedUp();
    return status;
  }
  return std::nullopt;
}

FaultPlan FaultRuleSet::Plan(uint16_t sequence, uint8_t code,
                             const std::function<std::vector<uint8_t>()>& breakEventHere) {
  FaultPlan plan;
  for (auto& rule : rules_) {
    if (rule.action == FaultAction::FailWrite) continue;  // applied to the write already
    if (rule.command && *rule.command != code) continue;
    if (rule.action == FaultAction::TimeoutRead && !rule.command) continue;  // a read rule
    if (rule.skip > 0) {
      --rule.skip;
      continue;
    }
    Apply(rule, sequence, plan, breakEventHere);
    if (rule.remaining > 0) --rule.remaining;
  }
  DropUsedUp();
  return plan;
}

void FaultRuleSet::Apply(const FaultRule& rule, uint16_t sequence, FaultPlan& plan,
                         const std::function<std::vector<uint8_t>()>& breakEventHere) {
  switch (rule.action) {
    case FaultAction::ReplyBody:
      plan.replyBody = rule.body;
      break;
    case FaultAction::DelayReply:
      plan.delay += rule.delay;
      break;
    case FaultAction::LateReplyFirst:
      plan.framesFirst.push_back(EncodeFrame(rule.lateSequence.value_or(PreviousSequence(sequence)),
                                             rule.body.empty() ? std::vector<uint8_t>{kRspOk} : rule.body));
      break;
    case FaultAction::EventFirst:
      plan.framesFirst.push_back(EncodeFrame(kEventSequence, rule.body.empty() ? breakEventHere() : rule.body));
      break;
    case FaultAction::DropReply:
      plan.dropReply = true;
      break;
    case FaultAction::DropEvent:
      plan.dropEvent = true;
      break;
    case FaultAction::TimeoutRead:
      ++armedReadTimeouts_;
      break;
    case FaultAction::FailWrite:
      break;
    case FaultAction::PowerCycle:
      plan.powerCycle = true;
      break;
    case FaultAction::Unplug:
      plan.unplug = true;
      plan.replug = plan.replug || rule.replug;
      break;
  }
}

bool FaultRuleSet::TakeReadTimeout() {
  if (armedReadTimeouts_ > 0) {
    --armedReadTimeouts_;
    return true;
  }
  for (auto& rule : rules_) {
    if (rule.action != FaultAction::TimeoutRead || rule.command) continue;
    if (rule.skip > 0) {
      --rule.skip;
      return false;
    }
    if (rule.remaining > 0) --rule.remaining;
    DropUsedUp();
    return true;
  }
  return false;
}

}  // namespace mkii::sim
