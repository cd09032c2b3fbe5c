// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Fault injection for the simulated emulator: each rule matches the next command (or the
// next command with a given code) and changes how it is answered, once, N times or always.
//
//   emulator.AddFaultRule(FaultRule::RespondWith(kRspFailed).OnCommand(kCmndReadMemory));
//   emulator.AddFaultRule(FaultRule::DelayReply(1500ms).Times(2));
//   emulator.AddFaultRule(FaultRule::TimeoutRead());
//   emulator.AddFaultRule(FaultRule::FailWrite().OnCommand(kCmndWriteMemory));
//   emulator.AddFaultRule(FaultRule::RespondWith(kRspFailed).OnCommand(kCmndGetParameter).After(1));
//
// All rules that match a command apply to it, in the order they were added.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mkii::sim {

enum class FaultAction {
  ReplyBody,       // answer with this body instead (the command is not carried out)
  DelayReply,      // the reply (and what follows it) comes that much later
  LateReplyFirst,  // a frame with an older sequence number arrives before the real reply
  EventFirst,      // an event frame arrives before the real reply
  DropReply,       // the command is carried out, its reply never arrives
  DropEvent,       // the break event that the command causes never arrives
  TimeoutRead,     // the next bulk read times out although a frame may be waiting
  FailWrite,       // the host's bulk write of the command fails: the emulator never sees it
  Unplug,          // the emulator is unplugged as the command arrives: not carried out, not answered
  PowerCycle,      // the target's supply goes off and on again as the command arrives, before it is handled
};

struct FaultRule {
  static constexpr int kAlways = -1;

  FaultAction action = FaultAction::ReplyBody;
  std::optional<uint8_t> command;        // none: any command (TimeoutRead: any read)
  int remaining = 1;                     // applications left; kAlways never runs out
  int skip = 0;                          // matching commands (or reads) let through before the first application
  std::vector<uint8_t> body;             // ReplyBody; EventFirst (empty: a break event at the current PC);
                                         // LateReplyFirst (empty: OK)
  std::chrono::milliseconds delay{0};    // DelayReply
  std::optional<uint16_t> lateSequence;  // LateReplyFirst; none: the number before the command's
  uint32_t writeStatus = 0;              // FailWrite: the backend's status; 0: its I/O error
  bool replug = false;                   // Unplug: plugged back in right after

  // A bare response code, e.g. kRspFailed or kRspOk where another code is expected.
  static FaultRule RespondWith(uint8_t responseCode) { return ReplyWithBody({responseCode}); }
  static FaultRule ReplyWithBody(std::vector<uint8_t> replyBody) {
    FaultRule rule;
    rule.action = FaultAction::ReplyBody;
    rule.body = std::move(replyBody);
    return rule;
  }
  static FaultRule DelayReply(std::chrono::milliseconds by) {
    FaultRule rule;
    rule.action = FaultAction::DelayReply;
    rule.delay = by;
    return rule;
  }
  static FaultRule LateReplyFirst(std::optional<uint16_t> sequence = std::nullopt,
                                  std::vector<uint8_t> replyBody = {}) {
    FaultRule rule;
    rule.action = FaultAction::LateReplyFirst;
    rule.lateSequence = sequence;
    rule.body = std::move(replyBody);
    return rule;
  }
  static FaultRule EventFirst(std::vector<uint8_t> eventBody = {}) {
    FaultRule rule;
    rule.action = FaultAction::EventFirst;
    rule.body = std::move(eventBody);
    return rule;
  }
  static FaultRule DropReply() { return Of(FaultAction::DropReply); }
  static FaultRule DropEvent() { return Of(FaultAction::DropEvent); }
  static FaultRule TimeoutRead() { return Of(FaultAction::TimeoutRead); }
  // status: what the write returns (e.g. usb::kTimeout); 0: the backend's I/O error.
  static FaultRule FailWrite(uint32_t status = 0) {
    FaultRule rule = Of(FaultAction::FailWrite);
    rule.writeStatus = status;
    return rule;
  }
  static FaultRule Unplug() { return Of(FaultAction::Unplug); }
  // As someone pulls the cable and puts it back: the emulator attaches again afterwards.
  static FaultRule UnplugAndReplug() {
    FaultRule rule = Unplug();
    rule.replug = true;
    return rule;
  }

  // A board cannot be power-cycled by hand in a test: DWEN programmed takes effect, and a
  // debugWIRE session (with its restore target) ends.
  static FaultRule PowerCycle() { return Of(FaultAction::PowerCycle); }

  FaultRule& OnCommand(uint8_t code) {
    command = code;
    return *this;
  }
  FaultRule& Times(int count) {
    remaining = count;
    return *this;
  }
  FaultRule& Always() { return Times(kAlways); }
  // Lets that many matching commands pass first: After(1) hits the second one.
  FaultRule& After(int matches) {
    skip = matches;
    return *this;
  }

 private:
  static FaultRule Of(FaultAction what) {
    FaultRule rule;
    rule.action = what;
    return rule;
  }
};

// Fault rules for a simulator in a process of its own (a testing aid), entries separated by
// commas: "reply:CMD=CODE", "unplug:CMD", "replug:CMD" (unplugged, then plugged back in),
// "failwrite:CMD", "drop:CMD", "powercycle:CMD" (the target's supply off and on), each optionally
// followed by "@SKIP" (that many matching commands pass first); CMD and CODE are hex bytes.
// Each rule applies once.
inline constexpr char kFaultsEnvironmentVariable[] = "MKII_SIM_FAULTS";

// One MKII_SIM_FAULTS entry; none when it is not one.
std::optional<FaultRule> ParseFaultRule(std::string_view entry);

struct FaultRuleList {
  std::vector<FaultRule> rules;
  std::vector<std::string> rejected;  // the entries that are not rules
};
// A whole MKII_SIM_FAULTS value; empty entries are skipped.
FaultRuleList ParseFaultRules(std::string_view text);

}  // namespace mkii::sim
