// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agent/run_state.h"
#include "link/frame.h"
#include "platform/host_window.h"
#include "sim/emulator/fault_rules.h"
#include "tests/support/sim_fixture.h"

namespace mkii {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using sim::FaultRule;

class RunControlTest : public testing::SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    ConnectOrFail();
  }

  // A stop request from another thread once the run is under way.
  std::future<int32_t> StopLater(uintptr_t mode = 1) {
    return std::async(std::launch::async, [this, mode] {
      WaitUntilRunning();
      return agent().TargetControl(1, mode, 0);
    });
  }

  static void WaitUntilRunning() {
    while (!TargetIsRunning()) std::this_thread::sleep_for(1ms);
  }

  std::vector<uint8_t> Codes() {
    std::vector<uint8_t> codes;
    for (const auto& command : Commands()) codes.push_back(command.Code());
    return codes;
  }
};

TEST_F(RunControlTest, StopRequestEndsTheRunWithTheForcedStopsStatus) {
  auto stop = StopLater();
  EXPECT_EQ(agent().Run(0), 0);
  EXPECT_NE(stop.get(), 0) << "the stop request's success value is nonzero";
  EXPECT_EQ(GetTargetRunState(), kTargetStopped);
  EXPECT_EQ(Codes(), (Bytes{0x08, 0x0A}));
  EXPECT_EQ(Commands()[1].body, (Bytes{0x0A, 0x01}));
}

TEST_F(RunControlTest, WithoutTheFlagBreakEventsAreIgnored) {
  auto stop = std::async(std::launch::async, [this] {
    WaitUntilRunning();
    emulator().SendBreakEvent(0x40);
    std::this_thread::sleep_for(300ms);
    const bool stillRunning = TargetIsRunning();
    agent().TargetControl(1, 1, 0);
    return stillRunning;
  });
  EXPECT_EQ(agent().Run(0), 0);
  EXPECT_TRUE(stop.get()) << "Run with flag 0 waits for a stop request";
  EXPECT_EQ(Codes(), (Bytes{0x08, 0x0A}));
}

TEST_F(RunControlTest, WithTheFlagABreakEventEndsTheRunWithoutAForcedStop) {
  auto hit = std::async(std::launch::async, [this] {
    WaitUntilRunning();
    emulator().SendBreakEvent(0x40);
  });
  EXPECT_EQ(agent().Run(1), 0);
  hit.get();
  EXPECT_EQ(GetTargetRunState(), kTargetStopped);
  EXPECT_EQ(Codes(), (Bytes{0x08}));
}

TEST_F(RunControlTest, DuringARunGuardedCallbacksRefuseAndTheEmulatorSeesNothing) {
  auto probe = std::async(std::launch::async, [this] {
    WaitUntilRunning();
    uint8_t byte = 0;
    MemoryRequest request{kMemoryDataSpace, 0, &byte, 1, nullptr};
    const AgentStatus read = agent().ReadMemory(&request);
    agent().TargetControl(1, 1, 0);
    return read;
  });
  EXPECT_EQ(agent().Run(0), 0);
  EXPECT_EQ(probe.get(), 158);
  EXPECT_EQ(Codes(), (Bytes{0x08, 0x0A}));
  uint8_t byte = 0;
  MemoryRequest request{kMemoryDataSpace, 0, &byte, 1, nullptr};
  EXPECT_EQ(agent().ReadMemory(&request), 0) << "memory works again after the run";
}

TEST_F(RunControlTest, StopModeComesFromTheRequestsLowByte) {
  auto stop = StopLater(0x102);
  EXPECT_EQ(agent().Run(0), 0);
  stop.get();
  EXPECT_EQ(Commands().back().body, (Bytes{0x0A, 0x02}));
}

TEST_F(RunControlTest, StopBeforeARunDoesNotEndTheNextRun) {
  EXPECT_NE(agent().TargetControl(1, 1, 0), 0);
  auto stop = std::async(std::launch::async, [this] {
    WaitUntilRunning();
    std::this_thread::sleep_for(250ms);
    const bool stillRunning = TargetIsRunning();
    agent().TargetControl(1, 1, 0);
    return stillRunning;
  });
  EXPECT_EQ(agent().Run(0), 0);
  EXPECT_TRUE(stop.get());
}

TEST_F(RunControlTest, FailingGoReturnsAtOnceAndKeepsTheState) {
  SetTargetRunState(kTargetProgramming);
  emulator().AddFaultRule(FaultRule::RespondWith(0xA5).OnCommand(0x08));
  EXPECT_EQ(agent().Run(0), 9);
  EXPECT_EQ(GetTargetRunState(), kTargetProgramming);
}

TEST_F(RunControlTest, FailedForcedStopStillEndsInStoppedState) {
  emulator().AddFaultRule(FaultRule::RespondWith(0xA0).OnCommand(0x0A));
  auto stop = StopLater();
  EXPECT_EQ(agent().Run(0), 9);
  stop.get();
  EXPECT_EQ(GetTargetRunState(), kTargetStopped);
}

struct StopFromInside {
  DebugAgentTable* agent;
  int32_t result = -1;
};

intptr_t StopFromDispatchedMessage(void* context, uint32_t, uint32_t, const char*) {
  auto& inside = *static_cast<StopFromInside*>(context);
  inside.result = inside.agent->TargetControl(1, 1, 0);
  return 0;
}

TEST_F(RunControlTest, StopRequestFromAMessageThatRunDispatchesReturnsAtOnce) {
  StopFromInside inside{&agent()};
  const uint32_t window = MkiiCreateHostWindow(StopFromDispatchedMessage, &inside);
  auto poke = std::async(std::launch::async, [window] {
    WaitUntilRunning();
    MkiiSendMessage(window, 0x401, 0, "stop");  // delivered by Run's own pump
  });
  EXPECT_EQ(agent().Run(0), 0);
  poke.get();
  EXPECT_NE(inside.result, -1);
  EXPECT_EQ(GetTargetRunState(), kTargetStopped);
  MkiiDestroyHostWindow(window);
}

// Run waits for the break event in a read of the link when the flag is set: the stop request
// must cut that read short as it cuts the plain wait, and return only once Run has stopped.
TEST_F(RunControlTest, AStopRequestEndsTheRunWhetherOrNotItWatchesBreakEvents) {
  for (const uint32_t flag : {0u, 1u}) {
    emulator().ClearLog();
    auto stop = std::async(std::launch::async, [this] {
      WaitUntilRunning();
      const int32_t result = agent().TargetControl(1, 1, 0);
      return std::pair(result, GetTargetRunState());
    });
    EXPECT_EQ(agent().Run(flag), 0) << flag;
    const auto [result, stateAtReturn] = stop.get();
    EXPECT_NE(result, 0) << flag;
    EXPECT_EQ(stateAtReturn, kTargetStopped) << "the stop request returned before Run stopped; flag " << flag;
    EXPECT_EQ(Codes(), (Bytes{0x08, 0x0A})) << flag;
  }
}

struct MessageDuringStop {
  bool delivered = false;
  bool whileRunning = false;
};

intptr_t NoteDelivery(void* context, uint32_t, uint32_t, const char*) {
  auto& note = *static_cast<MessageDuringStop*>(context);
  note.delivered = true;
  note.whileRunning = TargetIsRunning();
  return 0;
}

// A slow forced stop keeps the stop request waiting; a message for a window of its thread
// (a report line from another thread) must get through meanwhile.
TEST_F(RunControlTest, TheStopRequestsThreadTakesItsMessagesWhileItWaits) {
  emulator().AddFaultRule(FaultRule::DelayReply(300ms).OnCommand(0x0A));
  MessageDuringStop note;
  std::atomic<uint32_t> window{0};
  auto stop = std::async(std::launch::async, [&] {
    window = MkiiCreateHostWindow(NoteDelivery, &note);
    WaitUntilRunning();
    const int32_t result = agent().TargetControl(1, 1, 0);
    MkiiDestroyHostWindow(window);
    return result;
  });
  auto report = std::async(std::launch::async, [&] {
    WaitUntilRunning();
    while (window == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // the stop request is waiting by now
    MkiiSendMessage(window, 0x401, 0, "line");
  });
  EXPECT_EQ(agent().Run(1), 0);
  EXPECT_NE(stop.get(), 0);
  report.get();
  EXPECT_TRUE(note.delivered);
  EXPECT_TRUE(note.whileRunning) << "delivered only after the run had ended";
}

struct BreakFromInside {
  sim::SimulatedEmulator* emulator;
  bool sent = false;
};

intptr_t BreakFromDispatchedMessage(void* context, uint32_t, uint32_t, const char*) {
  auto& inside = *static_cast<BreakFromInside*>(context);
  inside.emulator->SendBreakEvent(0x40);
  inside.sent = true;
  return 0;
}

// The event is queued while Run dispatches messages, between two reads: the next read takes
// it, and nothing of it is left over to end the following run.
TEST_F(RunControlTest, ABreakEventArrivingBetweenTwoReadsIsSeenOnce) {
  BreakFromInside inside{&emulator()};
  const uint32_t window = MkiiCreateHostWindow(BreakFromDispatchedMessage, &inside);
  auto poke = std::async(std::launch::async, [window] {
    WaitUntilRunning();
    MkiiSendMessage(window, 0x401, 0, "break");
  });
  EXPECT_EQ(agent().Run(1), 0);
  poke.get();
  EXPECT_TRUE(inside.sent);
  EXPECT_EQ(Codes(), (Bytes{0x08})) << "stopped by itself: no forced stop";

  auto stop = std::async(std::launch::async, [this] {
    WaitUntilRunning();
    std::this_thread::sleep_for(250ms);
    const bool stillRunning = TargetIsRunning();
    agent().TargetControl(1, 1, 0);
    return stillRunning;
  });
  EXPECT_EQ(agent().Run(1), 0);
  EXPECT_TRUE(stop.get()) << "a second copy of the event ended the next run";
  EXPECT_EQ(Codes(), (Bytes{0x08, 0x08, 0x0A}));
  MkiiDestroyHostWindow(window);
}

// Erase (4) and program (6) leave programming mode even after their step failed; when that
// fails too, with another status, the step's status is the result.
TEST_F(RunControlTest, EraseAndProgramReportTheirStepsFailureBeforeLeavingsFailure) {
  Bytes data(4, 0x12);
  MemoryRequest request{kMemoryFuses, 0, data.data(), 1, nullptr};
  struct Case {
    int32_t code;
    uint8_t stepCommand;
    uintptr_t first;
  };
  for (const Case& entry : {Case{4, 0x13, 0}, Case{6, 0x04, reinterpret_cast<uintptr_t>(&request)}}) {
    emulator().AddFaultRule(FaultRule::TimeoutRead().OnCommand(entry.stepCommand));  // a transfer failure: 258
    emulator().AddFaultRule(FaultRule::RespondWith(0xA0).OnCommand(0x15));           // leaving fails: 9
    EXPECT_EQ(agent().TargetControl(entry.code, entry.first, 0), 258) << entry.code;
    EXPECT_EQ(Commands().back().Code(), 0x15) << entry.code;
    reports_.Take();
  }
}

TEST_F(RunControlTest, AFailingClosingParameterWriteFailsTheBracketedReset) {
  emulator().AddFaultRule(FaultRule::RespondWith(0xA0).OnCommand(0x02).After(1));
  EXPECT_EQ(agent().TargetControl(7, 0, 0), 9);
  EXPECT_EQ(Codes(), (Bytes{0x02, 0x0B, 0x02}));
}

// A break event is at most 16 bytes; a longer frame with its code does not end the run.
TEST_F(RunControlTest, ABreakEventFrameLongerThan16BytesDoesNotEndTheRun) {
  auto stop = std::async(std::launch::async, [this] {
    WaitUntilRunning();
    Bytes body{0xE0, 0x40, 0, 0, 0, 0x01};
    body.resize(7, 0);  // 17 bytes framed
    emulator().QueueRawFrame(EncodeFrame(0xFFFF, body));
    std::this_thread::sleep_for(300ms);
    const bool stillRunning = TargetIsRunning();
    agent().TargetControl(1, 1, 0);
    return stillRunning;
  });
  EXPECT_EQ(agent().Run(1), 0);
  EXPECT_TRUE(stop.get());
  EXPECT_EQ(Codes(), (Bytes{0x08, 0x0A}));
}

TEST_F(RunControlTest, StepRunToResetAndUnknownRequests) {
  emulator().Target().SetProgramCounter(0x10);
  EXPECT_EQ(agent().TargetControl(2, 0x01, 0x02), 0);
  EXPECT_EQ(Commands().back().body, (Bytes{0x09, 0x01, 0x02}));
  EXPECT_EQ(agent().TargetControl(3, 0x1F0, 0), 0);
  EXPECT_EQ(Commands().back().body, (Bytes{0x1C, 0xF0, 0x01, 0, 0}));
  std::this_thread::sleep_for(50ms);  // the target reaches the address
  emulator().DiscardQueuedFrames();
  EXPECT_EQ(agent().TargetControl(5, 0, 0), 0);
  EXPECT_EQ(Commands().back().body, (Bytes{0x0B, 0x01}));

  emulator().ClearLog();
  EXPECT_EQ(agent().TargetControl(7, 0, 0), 0);
  const auto log = Commands();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].body, (Bytes{0x02, 0x29, 1}));
  EXPECT_EQ(log[1].body, (Bytes{0x0B, 0x02}));
  EXPECT_EQ(log[2].body, (Bytes{0x02, 0x29, 0}));

  emulator().ClearLog();
  for (int32_t code : {0, 9, -1}) EXPECT_EQ(agent().TargetControl(code, 0, 0), 0);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(RunControlTest, FailedBracketedResetLeavesTheParameterRaised) {
  emulator().AddFaultRule(FaultRule::RespondWith(0xA0).OnCommand(0x0B));
  EXPECT_EQ(agent().TargetControl(7, 0, 0), 9);
  EXPECT_EQ(Commands().size(), 2u);
}

}  // namespace
}  // namespace mkii

namespace mkii {
namespace {

using RunBeforeConnectTest = testing::SimulatorTest;

TEST_F(RunBeforeConnectTest, AStopRequestStillEndsTheRun) {
  CloseRunStopEvent();          // as before the first Connect
  emulator().PrepareSession();  // left in JTAG mode with a descriptor by an earlier host
  auto stop = std::async(std::launch::async, [this] {
    while (!TargetIsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return agent().TargetControl(1, 1, 0);
  });
  EXPECT_EQ(agent().Run(0), 0);
  EXPECT_NE(stop.get(), 0);
  EXPECT_EQ(GetTargetRunState(), kTargetStopped);
}

}  // namespace
}  // namespace mkii
