// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/execution.h"

#include <gtest/gtest.h>

#include <chrono>

#include "commands/breakpoints.h"
#include "commands/exchange.h"
#include "tests/commands/command_fixture.h"

namespace mkii::testing {
namespace {

using sim::FaultRule;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class ExecutionTest : public CommandTest {};

TEST_F(ExecutionTest, BreakpointBodies) {
  ASSERT_EQ(PlaceBreak(1, 2, 0x1F0, 3), kStatusOk);
  EXPECT_EQ(SentBodies().back(), (std::vector<uint8_t>{0x11, 0x01, 0x02, 0xF0, 0x01, 0x00, 0x00, 0x03}));
  ASSERT_EQ(PlaceBreak(0x101, 0, 0x1F0, 3), kStatusOk);  // low bytes only
  EXPECT_EQ(SentBodies().back()[1], 0x01);
  ASSERT_EQ(RemoveBreak(0, 0x1F0), kStatusOk);
  EXPECT_EQ(SentBodies().back(), (std::vector<uint8_t>{0x1A, 0x00, 0xF0, 0x01, 0x00, 0x00}));

  Emulator().AddFaultRule(FaultRule::RespondWith(sim::kRspFailed).OnCommand(sim::kCmndSetBreak));
  EXPECT_EQ(PlaceBreak(1, 3, 0x200, 3), kStatusFailed);
  EXPECT_TRUE(report_.Lines().empty());
}

TEST_F(ExecutionTest, ProgramCounterPassesThroughUnchanged) {
  Emulator().AddFaultRule(FaultRule::ReplyWithBody({0x84, 0x34, 0x12, 0x00, 0x00}).OnCommand(sim::kCmndReadPc));
  uint32_t pc = 0;
  ASSERT_EQ(ReadProgramCounter(pc), kStatusOk);
  EXPECT_EQ(pc, 0x1234u);

  ASSERT_EQ(WriteProgramCounter(0x0456), kStatusOk);
  EXPECT_EQ(SentBodies().back(), (std::vector<uint8_t>{0x06, 0x56, 0x04, 0x00, 0x00}));
  ASSERT_EQ(ReadProgramCounter(pc), kStatusOk);
  EXPECT_EQ(pc, 0x0456u);

  Emulator().AddFaultRule(FaultRule::RespondWith(sim::kRspFailed).OnCommand(sim::kCmndWritePc));
  EXPECT_EQ(WriteProgramCounter(0), kStatusFailed);
  Emulator().AddFaultRule(FaultRule::ReplyWithBody({0x84, 0x34}).OnCommand(sim::kCmndReadPc));
  pc = 7;
  EXPECT_EQ(ReadProgramCounter(pc), kStatusFailed);
  EXPECT_EQ(pc, 7u);
}

TEST_F(ExecutionTest, StopStepAndResetConsumeTheirBreakEvent) {
  ASSERT_EQ(StartTarget(), kStatusOk);
  ASSERT_EQ(StopTarget(1), kStatusOk);
  EXPECT_EQ(SentBodies().back(), (std::vector<uint8_t>{0x0A, 0x01}));
  ASSERT_EQ(StepTarget(0x101, 0x02), kStatusOk);
  EXPECT_EQ(SentBodies().back(), (std::vector<uint8_t>{0x09, 0x01, 0x02}));
  ASSERT_EQ(ResetTarget(2), kStatusOk);
  EXPECT_EQ(SentBodies().back(), (std::vector<uint8_t>{0x0B, 0x02}));
  EXPECT_FALSE(PollBreakEvent());
}

TEST_F(ExecutionTest, MissingBreakEventFailsAStopButNotAStep) {
  ASSERT_EQ(StartTarget(), kStatusOk);
  Emulator().AddFaultRule(FaultRule::DropEvent().OnCommand(sim::kCmndForcedStop));
  auto start = steady_clock::now();
  EXPECT_EQ(StopTarget(1), kStatusFailed);
  EXPECT_GE(steady_clock::now() - start, milliseconds(4500));

  Emulator().AddFaultRule(FaultRule::DropEvent().OnCommand(sim::kCmndSingleStep));
  start = steady_clock::now();
  EXPECT_EQ(StepTarget(1, 0), kStatusOk);
  EXPECT_GE(steady_clock::now() - start, milliseconds(4500));
  EXPECT_TRUE(report_.Lines().empty());
}

TEST_F(ExecutionTest, BreakEventDuringAMatchingReadIsNotSeenLater) {
  Emulator().AddFaultRule(FaultRule::EventFirst().OnCommand(sim::kCmndGo));
  ASSERT_EQ(StartTarget(), kStatusOk);
  EXPECT_FALSE(PollBreakEvent());

  // The stop's own event is dropped: the one skipped by its matching read does not count.
  Emulator().AddFaultRule(FaultRule::EventFirst().OnCommand(sim::kCmndForcedStop));
  Emulator().AddFaultRule(FaultRule::DropEvent().OnCommand(sim::kCmndForcedStop));
  EXPECT_EQ(StopTarget(1), kStatusFailed);
}

TEST_F(ExecutionTest, RunToAddressReturnsWhileTheTargetRuns) {
  ASSERT_EQ(RunTargetTo(0x0120), kStatusOk);
  EXPECT_EQ(SentBodies().back(), (std::vector<uint8_t>{0x1C, 0x20, 0x01, 0x00, 0x00}));
}

}  // namespace
}  // namespace mkii::testing
