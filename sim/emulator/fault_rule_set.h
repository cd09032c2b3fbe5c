// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The fault rules an emulator holds and what they make of each transfer: rules are used up
// as they apply, in the order they were added.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/emulator/fault_rules.h"

namespace mkii::sim {

// What the rules make of one command.
struct FaultPlan {
  std::optional<std::vector<uint8_t>> replyBody;  // answered so instead, not carried out
  std::chrono::milliseconds delay{0};
  std::vector<std::vector<uint8_t>> framesFirst;  // whole frames that arrive before the reply
  bool dropReply = false;
  bool dropEvent = false;
  bool unplug = false;
  bool replug = false;
  bool powerCycle = false;  // the target's supply goes off and on before the command is handled
};

class FaultRuleSet {
 public:
  void Add(FaultRule rule);
  void Clear();
  size_t Pending() const;

  // The status a FailWrite rule fails this bulk-out transfer with (code: the command it
  // carries, none when it carries none).
  std::optional<uint32_t> TakeWriteFailure(std::optional<uint8_t> code);
  // breakEventHere: the body of a break event at the target's PC, for an event rule without one.
  FaultPlan Plan(uint16_t sequence, uint8_t code, const std::function<std::vector<uint8_t>()>& breakEventHere);
  // Whether this bulk read times out.
  bool TakeReadTimeout();
  // Read time-outs armed by earlier commands end with the USB session.
  void DisarmReadTimeouts() { armedReadTimeouts_ = 0; }

 private:
  void Apply(const FaultRule& rule, uint16_t sequence, FaultPlan& plan,
             const std::function<std::vector<uint8_t>()>& breakEventHere);
  void DropUsedUp();

  std::vector<FaultRule> rules_;
  int armedReadTimeouts_ = 0;
};

}  // namespace mkii::sim
