// SPDX-License-Identifier: GPL-3.0-or-later
// Each fault rule changes the answers the way it says, for as many commands as it says.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/sim/emulator_fixture.h"

namespace mkii::sim::testing {
namespace {

class FaultRulesTest : public EmulatorFixture {
 protected:
  void Write(uint16_t sequence, const Bytes& body) { emulator_.HostWrite(EncodeFrame(sequence, body)); }
  Frame Next(std::chrono::milliseconds timeout = 500ms) {
    auto frame = ReceiveFrame(emulator_, timeout);
    EXPECT_TRUE(frame.has_value()) << "no frame";
    return frame.value_or(Frame{});
  }
};

TEST_F(FaultRulesTest, RespondWithReplacesTheAnswerAndSkipsTheCommand) {
  emulator_.AddFaultRule(FaultRule::RespondWith(kRspFailed));
  EXPECT_EQ(Send(Concat({kCmndWritePc}, Le32(0x40))), Bytes{kRspFailed});
  EXPECT_EQ(emulator_.Target().ProgramCounter(), 0u);           // not carried out
  EXPECT_EQ(Code(Concat({kCmndWritePc}, Le32(0x40))), kRspOk);  // used up
  EXPECT_EQ(emulator_.PendingFaultRules(), 0u);
  EXPECT_EQ(emulator_.CommandLog().size(), 2u);  // the refused command is logged too
}

TEST_F(FaultRulesTest, ARuleForOneCommandCodeLeavesTheOthersAlone) {
  emulator_.AddFaultRule(FaultRule::RespondWith(kRspOk).OnCommand(kCmndGetParameter));
  EXPECT_EQ(Send({kCmndReadPc}), (Bytes{kRspPc, 0, 0, 0, 0}));
  EXPECT_EQ(Send({kCmndGetParameter, kParJtagId}), Bytes{kRspOk});
  EXPECT_EQ(Send({kCmndGetParameter, kParJtagId}).at(0), kRspParameter);
}

TEST_F(FaultRulesTest, TimesAndAlwaysCountApplications) {
  emulator_.AddFaultRule(FaultRule::RespondWith(kRspIllegalValue).OnCommand(kCmndReadPc).Times(2));
  EXPECT_EQ(Code({kCmndReadPc}), kRspIllegalValue);
  EXPECT_EQ(Code({kCmndReadPc}), kRspIllegalValue);
  EXPECT_EQ(Code({kCmndReadPc}), kRspPc);
  emulator_.AddFaultRule(FaultRule::RespondWith(kRspFailed).Always());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Code({kCmndReadPc}), kRspFailed);
  emulator_.ClearFaultRules();
  EXPECT_EQ(Code({kCmndReadPc}), kRspPc);
}

TEST_F(FaultRulesTest, AfterLetsTheFirstMatchesThrough) {
  emulator_.AddFaultRule(FaultRule::RespondWith(kRspFailed).OnCommand(kCmndReadPc).After(2));
  EXPECT_EQ(Code({kCmndGo}), kRspOk);  // does not match, does not count
  ASSERT_EQ(Code({kCmndForcedStop, 1}), kRspOk);
  ExpectBreakEvent();
  EXPECT_EQ(Code({kCmndReadPc}), kRspPc);
  EXPECT_EQ(Code({kCmndReadPc}), kRspPc);
  EXPECT_EQ(Code({kCmndReadPc}), kRspFailed);
  EXPECT_EQ(Code({kCmndReadPc}), kRspPc);

  emulator_.AddFaultRule(FaultRule::TimeoutRead().After(1));
  EXPECT_EQ(Code({kCmndReadPc}), kRspPc);  // the first read passes
  emulator_.HostWrite(EncodeFrame(9, Bytes{kCmndReadPc}));
  std::vector<uint8_t> buffer(64);
  EXPECT_EQ(emulator_.HostRead(buffer, 20ms).result, ReadOutcome::Result::Timeout);
  EXPECT_EQ(Next().sequence, 9);
}

TEST_F(FaultRulesTest, ReplyWithBodyGivesAnyAnswer) {
  emulator_.AddFaultRule(FaultRule::ReplyWithBody({kRspMemory, 0xAA}));
  EXPECT_EQ(Send(ReadMemoryBody(kMemSram, 4, 0)), (Bytes{kRspMemory, 0xAA}));
}

TEST_F(FaultRulesTest, DelayedReplyArrivesLate) {
  emulator_.AddFaultRule(FaultRule::DelayReply(150ms));
  const auto start = std::chrono::steady_clock::now();
  Write(3, {kCmndReadPc});
  EXPECT_FALSE(ReceiveFrame(emulator_, 30ms).has_value());
  const Frame reply = Next(2s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  EXPECT_EQ(reply.sequence, 3);
  EXPECT_EQ(reply.body.at(0), kRspPc);
}

TEST_F(FaultRulesTest, ANewCommandWaitsBehindADelayedReply) {
  emulator_.AddFaultRule(FaultRule::DelayReply(100ms));
  Write(1, {kCmndReadPc});
  Write(2, {kCmndReadPc});
  EXPECT_EQ(Next(2s).sequence, 1);
  EXPECT_EQ(Next(2s).sequence, 2);
}

TEST_F(FaultRulesTest, LateReplyComesFirstWithTheNumberBefore) {
  emulator_.AddFaultRule(FaultRule::LateReplyFirst());
  Write(10, {kCmndReadPc});
  const Frame late = Next();
  EXPECT_EQ(late.sequence, 9);
  EXPECT_EQ(late.body, Bytes{kRspOk});
  EXPECT_EQ(Next().sequence, 10);

  emulator_.AddFaultRule(FaultRule::LateReplyFirst());
  Write(0, {kCmndReadPc});
  EXPECT_EQ(Next().sequence, 0xFFFE);  // across the wrap
  EXPECT_EQ(Next().sequence, 0);

  emulator_.AddFaultRule(FaultRule::LateReplyFirst(0x1234, {kRspParameter, 1}));
  Write(5, {kCmndReadPc});
  const Frame chosen = Next();
  EXPECT_EQ(chosen.sequence, 0x1234);
  EXPECT_EQ(chosen.body, (Bytes{kRspParameter, 1}));
  EXPECT_EQ(Next().sequence, 5);
}

TEST_F(FaultRulesTest, EventComesBeforeTheReply) {
  emulator_.AddFaultRule(FaultRule::EventFirst());
  Write(4, {kCmndReadPc});
  const Frame event = Next();
  EXPECT_EQ(event.sequence, kEventSequence);
  EXPECT_EQ(event.body, (Bytes{kEvtBreak, 0, 0, 0, 0, kBreakCauseUnspecified}));
  EXPECT_EQ(Next().sequence, 4);

  emulator_.AddFaultRule(FaultRule::EventFirst({0xE1}));
  Write(5, {kCmndReadPc});
  EXPECT_EQ(Next().body, Bytes{0xE1});
  EXPECT_EQ(Next().sequence, 5);
}

TEST_F(FaultRulesTest, DroppedReplyNeverComesButTheCommandRan) {
  emulator_.AddFaultRule(FaultRule::DropReply());
  Write(1, Concat({kCmndWritePc}, Le32(0x99)));
  ExpectNothingMore(100ms);
  EXPECT_EQ(emulator_.Target().ProgramCounter(), 0x99u);
}

TEST_F(FaultRulesTest, DroppedEventLeavesOnlyTheOk) {
  StartRunning();
  emulator_.AddFaultRule(FaultRule::DropEvent().OnCommand(kCmndForcedStop));
  EXPECT_EQ(Code({kCmndForcedStop, 1}), kRspOk);
  ExpectNothingMore(50ms);
  EXPECT_EQ(emulator_.McuState(), kMcuStopped);

  emulator_.AddFaultRule(FaultRule::DropEvent());
  EXPECT_EQ(Code(Concat({kCmndRunToAddress}, Le32(0x40))), kRspOk);
  ExpectNothingMore(100ms);  // arrived, silently
  EXPECT_EQ(emulator_.Target().ProgramCounter(), 0x40u);
  EXPECT_EQ(emulator_.McuState(), kMcuStopped);
}

TEST_F(FaultRulesTest, TimedOutReadLeavesTheFrameWaiting) {
  emulator_.AddFaultRule(FaultRule::TimeoutRead());
  Write(8, {kCmndReadPc});
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> buffer(64);
  EXPECT_EQ(emulator_.HostRead(buffer, 80ms).result, ReadOutcome::Result::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 75ms);
  EXPECT_EQ(Next().sequence, 8);
}

TEST_F(FaultRulesTest, TimedOutReadAfterOneCommandOnly) {
  emulator_.AddFaultRule(FaultRule::TimeoutRead().OnCommand(kCmndGo));
  EXPECT_EQ(Code({kCmndReadPc}), kRspPc);  // not armed by this one
  Write(2, {kCmndGo});
  std::vector<uint8_t> buffer(64);
  EXPECT_EQ(emulator_.HostRead(buffer, 20ms).result, ReadOutcome::Result::Timeout);
  EXPECT_EQ(Next().sequence, 2);
}

TEST_F(FaultRulesTest, RulesCombine) {
  emulator_.AddFaultRule(FaultRule::DelayReply(60ms).OnCommand(kCmndReadPc));
  emulator_.AddFaultRule(FaultRule::EventFirst().OnCommand(kCmndReadPc));
  Write(6, {kCmndReadPc});
  EXPECT_FALSE(ReceiveFrame(emulator_, 20ms).has_value());
  EXPECT_EQ(Next(2s).sequence, kEventSequence);
  EXPECT_EQ(Next().sequence, 6);
}

TEST_F(FaultRulesTest, RawFramesAndLongFramesOnShortBuffers) {
  emulator_.QueueRawFrame({0x01, 0x02, 0x03});
  std::vector<uint8_t> buffer(64);
  auto outcome = emulator_.HostRead(buffer, 100ms);
  ASSERT_EQ(outcome.result, ReadOutcome::Result::Frame);
  EXPECT_EQ(outcome.transferred, 3u);

  Write(1, ReadMemoryBody(kMemSram, 32, 0));  // a 43-byte reply
  std::vector<uint8_t> small(11);
  outcome = emulator_.HostRead(small, 100ms);
  ASSERT_EQ(outcome.result, ReadOutcome::Result::Overflow);
  EXPECT_EQ(outcome.transferred, 11u);
  EXPECT_EQ(emulator_.Counters().overflowedReads, 1u);
  EXPECT_EQ(emulator_.QueuedFrames(), 0u);  // the rest of that frame is gone
}

// MKII_SIM_FAULTS: each entry one rule for one command code; a bad entry is reported and
// the others still count.
TEST(FaultsFromEnvironment, EntriesBecomeRulesAndBadOnesAreIgnored) {
  const std::optional<FaultRule> reply = ParseFaultRule("reply:13=a0@2");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->action, FaultAction::ReplyBody);
  EXPECT_EQ(reply->command, kCmndChipErase);
  EXPECT_EQ(reply->body, Bytes{kRspFailed});
  EXPECT_EQ(reply->skip, 2);
  EXPECT_EQ(reply->remaining, 1);
  EXPECT_EQ(ParseFaultRule("unplug:04")->action, FaultAction::Unplug);
  EXPECT_TRUE(ParseFaultRule("replug:04")->replug);
  EXPECT_EQ(ParseFaultRule("failwrite:04@1")->action, FaultAction::FailWrite);
  EXPECT_EQ(ParseFaultRule("drop:05")->action, FaultAction::DropReply);
  const std::optional<FaultRule> powerCycle = ParseFaultRule("powercycle:0F@1");
  ASSERT_TRUE(powerCycle);
  EXPECT_EQ(powerCycle->action, FaultAction::PowerCycle);
  EXPECT_EQ(powerCycle->command, kCmndGetSync);
  EXPECT_EQ(powerCycle->skip, 1);
  for (const char* bad : {"reply:13", "reply:13=", "unplug:04=A0", "powercycle:0F=80", "drop:", "drop:100", "drop:05@",
                          "drop:05@-1", "drop:05@x", "stall:05", "05"}) {
    EXPECT_FALSE(ParseFaultRule(bad)) << bad;
  }

  setenv(kFaultsEnvironmentVariable, "reply:13=a0,stall:05,drop:05", 1);
  ::testing::internal::CaptureStderr();
  const EmulatorOptions options = OptionsFromEnvironment();
  const std::string reported = ::testing::internal::GetCapturedStderr();
  unsetenv(kFaultsEnvironmentVariable);
  ASSERT_EQ(options.faultRules.size(), 2u);
  EXPECT_EQ(options.faultRules[1].action, FaultAction::DropReply);
  EXPECT_NE(reported.find("\"stall:05\" is not a fault"), std::string::npos) << reported;
  EXPECT_NE(reported.find("powercycle:CMD"), std::string::npos) << reported;
}

}  // namespace
}  // namespace mkii::sim::testing
