// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "agent/run_state.h"
#include "sim/emulator/fault_rules.h"
#include "tests/support/sim_fixture.h"

namespace mkii {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::FaultRule;

class BreakpointTest : public testing::SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    ConnectOrFail();
  }
  int32_t Set(uint32_t address, AgentStatus expected = 0) {
    int32_t handle = 99;
    EXPECT_EQ(agent().SetBreakpoint(address, 0, &handle), expected);
    return handle;
  }
  int32_t Watch(uint32_t address, AgentStatus expected = 0) {
    int32_t handle = 99;
    EXPECT_EQ(agent().SetWatchpoint(address, 0, 1, 0, &handle), expected);
    return handle;
  }
};

TEST_F(BreakpointTest, FourSlotsThenUnnumbered) {
  std::vector<int32_t> handles;
  for (uint32_t address : {0x10u, 0x20u, 0x30u, 0x40u, 0x50u}) handles.push_back(Set(address));
  EXPECT_EQ(handles, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  const auto log = Commands();
  for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(log[i].body[2], i + 1);
  EXPECT_EQ(log[4].body, (Bytes{0x11, 0x01, 0x00, 0x50, 0, 0, 0, 0x03}));
  EXPECT_EQ(Watch(0x100, 142), -1);
  EXPECT_EQ(reports_.Take(),
            std::vector<std::string>{"Could not set watch point, because of NO_MORE_WATCH_BREAK_POINT!\r\n"});
}

TEST_F(BreakpointTest, TwoWatchpointsAtMostThenBreakpointsTakeTheFreeSlots) {
  EXPECT_EQ(Watch(0x100), 0);
  EXPECT_EQ(Watch(0x101), 1);
  EXPECT_EQ(Watch(0x102, 142), -1);
  EXPECT_EQ(Set(0x10), 2);
  EXPECT_EQ(Commands()[1].body, (Bytes{0x11, 0x02, 0x02, 0x01, 0x01, 0, 0, 0x01}));
}

TEST_F(BreakpointTest, RefusedSlotFallsBackToNumberZero) {
  emulator().AddFaultRule(FaultRule::RespondWith(0xA8).OnCommand(0x11));
  EXPECT_EQ(Set(0x10), 4);
  EXPECT_TRUE(Breaks().slots[0].free);
  EXPECT_EQ(Set(0x20), 0);
}

TEST_F(BreakpointTest, NoSlotAndNumberZeroRefusedGives142WithBothLines) {
  for (uint32_t address : {0x10u, 0x20u, 0x30u, 0x40u}) Set(address);
  emulator().AddFaultRule(FaultRule::RespondWith(0xA8).OnCommand(0x11));
  EXPECT_EQ(Set(0x50, 142), -1);
  EXPECT_EQ(reports_.Take(),
            (std::vector<std::string>{"Set break failed!\r\n",
                                      "Could not set break point, because of NO_MORE_PROGRAM_BREAK_POINT!\r\n"}));
}

TEST_F(BreakpointTest, ClearsFollowTheirOwnRules) {
  const int32_t program = Set(0x10);
  const int32_t watch = Watch(0x100);
  for (uint32_t address : {0x20u, 0x30u}) Set(address);
  const int32_t unnumbered = Set(0x1F0);
  emulator().ClearLog();

  EXPECT_EQ(agent().ClearWatchpoint(program), 161);
  EXPECT_EQ(reports_.Take(), std::vector<std::string>{"Illegal Watch Break to Clear!"});
  EXPECT_EQ(agent().ClearBreakpoint(-1), 160);
  EXPECT_EQ(agent().ClearWatchpoint(-1), 160);
  EXPECT_EQ(agent().ClearBreakpoint(9), 160);

  EXPECT_EQ(agent().ClearBreakpoint(unnumbered), 0);
  EXPECT_EQ(agent().ClearBreakpoint(unnumbered), 0) << "the entry stays listed";
  EXPECT_EQ(Commands()[0].body, (Bytes{0x1A, 0x00, 0xF0, 0x01, 0, 0}));
  EXPECT_EQ(Commands()[1].body, Commands()[0].body);

  emulator().AddFaultRule(FaultRule::RespondWith(0xA0).OnCommand(0x1A));
  EXPECT_EQ(agent().ClearBreakpoint(program), 9);
  EXPECT_EQ(reports_.Take(), std::vector<std::string>{"Clear Breakpoint Fail !\r\n"});
  EXPECT_TRUE(Breaks().slots[0].free) << "a program breakpoint's slot is freed even when the clear failed";
  EXPECT_EQ(Commands()[2].body, (Bytes{0x1A, 0x01, 0, 0, 0, 0}));

  emulator().AddFaultRule(FaultRule::RespondWith(0xA0).OnCommand(0x1A));
  EXPECT_EQ(agent().ClearWatchpoint(watch), 9);
  EXPECT_EQ(reports_.Take(), std::vector<std::string>{"Clear WatchPoint Fail !\r\n"});
  EXPECT_FALSE(Breaks().slots[1].free);
  EXPECT_EQ(agent().ClearWatchpoint(watch), 0);
  EXPECT_EQ(Commands().back().body, (Bytes{0x1A, 0x02, 0x00, 0x01, 0, 0}));
  EXPECT_EQ(Breaks().watchCount, 0u);
}

TEST_F(BreakpointTest, ClearingARealWatchpointWhileTheTargetRunsIsRefused) {
  const int32_t watch = Watch(0x100);
  emulator().ClearLog();
  SetTargetRunState(kTargetRunning);
  EXPECT_EQ(agent().ClearWatchpoint(watch), 158);
  SetTargetRunState(kTargetStopped);
  EXPECT_TRUE(Commands().empty());
  EXPECT_FALSE(Breaks().slots[static_cast<size_t>(watch)].free);
  EXPECT_EQ(Breaks().watchCount, 1u);
  EXPECT_EQ(agent().ClearWatchpoint(watch), 0) << "still there to clear once stopped";
}

TEST_F(BreakpointTest, ClearingAWatchpointByTheBreakpointCallbackFreesItsCount) {
  const int32_t first = Watch(0x100);
  Watch(0x101);
  EXPECT_EQ(agent().ClearBreakpoint(first), 0);
  EXPECT_EQ(Breaks().watchCount, 1u);
  EXPECT_EQ(Watch(0x102), 0);
}

TEST_F(BreakpointTest, HandlesStartAgainAfterReconnect) {
  for (uint32_t address : {0x10u, 0x20u, 0x30u, 0x40u, 0x50u, 0x60u}) Set(address);
  ASSERT_EQ(agent().Disconnect(), 0);
  ConnectOrFail();
  Watch(0x100);
  Watch(0x101);
  Set(0x10);
  Set(0x20);
  const int32_t handle = Set(0x30);
  EXPECT_EQ(handle, 4);
  EXPECT_EQ(agent().ClearBreakpoint(handle), 0);
  EXPECT_EQ(Commands().back().body, (Bytes{0x1A, 0x00, 0x30, 0, 0, 0}));
}

using BeforeConnectTest = testing::SimulatorTest;

TEST_F(BeforeConnectTest, OnlyNumberZeroWorks) {
  // A freshly loaded agent counts every slot as in use.
  emulator().PrepareSession();  // left in JTAG mode with a descriptor by an earlier host
  for (auto& slot : Breaks().slots) slot.free = false;
  ClearUnnumberedBreaks();
  int32_t handle = 0;
  EXPECT_EQ(agent().SetBreakpoint(0x10, 0, &handle), 0);
  EXPECT_EQ(handle, 4);
  EXPECT_EQ(agent().SetWatchpoint(0x100, 0, 1, 0, &handle), 142);
}

}  // namespace
}  // namespace mkii
