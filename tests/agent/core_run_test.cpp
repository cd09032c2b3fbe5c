// SPDX-License-Identifier: GPL-3.0-or-later
// Real code on the simulated target's CPU core, driven through the agent's callbacks as a
// debugger host drives it: runs, stops, breakpoints, single steps, data breakpoints.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "agent/run_state.h"
#include "commands/device_descriptor.h"
#include "link/frame.h"
#include "link/replay_access.h"
#include "sim/emulator/protocol_codes.h"
#include "tests/support/firmware.h"
#include "tests/support/sim_fixture.h"

namespace mkii {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kProgramCounter = 1024;
constexpr uint32_t kWatchWrite = 1;

class CoreRunTest : public testing::SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    if (!emulator().Target().ExecutesCode()) GTEST_SKIP() << "no CPU core in this build";
    auto firmware = testing::LoadFirmware("counter");
    if (!firmware) GTEST_SKIP() << "the AVR toolchain built no test firmware";
    firmware_ = std::move(*firmware);
    emulator().Target().Write(sim::TargetMemory::Flash, 0, firmware_.flash);
    ConnectOrFail();
  }

  uint32_t ProgramCounter() {
    uint32_t pc = 0;
    EXPECT_EQ(agent().ReadRegisters(&kProgramCounter, &pc, 1), 0);
    return pc;
  }

  std::vector<uint8_t> Read(uint32_t type, uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    MemoryRequest request{type, address, bytes.data(), length, nullptr};
    EXPECT_EQ(agent().ReadMemory(&request), 0);
    return bytes;
  }
  uint16_t Counter() {
    const auto bytes = Read(kMemoryDataSpace, firmware_.Data("counter"), 2);
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  }

  // Words of the instruction at a word address: 2 for LDS, STS, JMP and CALL, else 1.
  uint32_t InstructionWords(uint32_t word) {
    const auto bytes = Read(kMemoryProgram, word * 2, 2);
    const uint16_t opcode = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    const bool twoWords = (opcode & 0xFC0F) == 0x9000 || (opcode & 0xFE0C) == 0x940C;
    return twoWords ? 2 : 1;
  }

  // Run(1) with a deadline: a stop that never comes fails the test within seconds, where the
  // run would otherwise wait for the suite's time-out.
  int32_t RunUntilItStops(std::chrono::seconds deadline = 10s) {
    std::promise<void> returned;
    std::thread watchdog([this, deadline, done = returned.get_future()] {
      if (done.wait_for(deadline) == std::future_status::ready) return;
      ADD_FAILURE() << "the target did not stop by itself within " << deadline.count() << " s";
      agent().TargetControl(1, 1, 0);
    });
    const int32_t status = agent().Run(1);
    returned.set_value();
    watchdog.join();
    return status;
  }

  void WaitUntilStopped() {
    for (int i = 0; i < 1000 && emulator().McuState() != sim::kMcuStopped; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(emulator().McuState(), sim::kMcuStopped);
  }

  testing::Firmware firmware_;
};

TEST_F(CoreRunTest, ACountingLoopRunsUntilAnotherThreadStopsIt) {
  auto stop = std::async(std::launch::async, [this] {
    while (!TargetIsRunning()) std::this_thread::sleep_for(1ms);
    // Until the loop has counted a while (seen on the model, not over the link), however
    // slowly a loaded machine runs the core.
    const uint32_t counter = firmware_.Data("counter");
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      const auto bytes = emulator().Target().Read(sim::TargetMemory::Data, counter, 2);
      if ((bytes[0] | bytes[1] << 8) > 100) break;
      std::this_thread::sleep_for(1ms);
    }
    return agent().TargetControl(1, 1, 0);
  });
  EXPECT_EQ(agent().Run(0), 0);
  EXPECT_NE(stop.get(), 0);
  const uint16_t counted = Counter();
  EXPECT_GT(counted, 100u);
  EXPECT_EQ(emulator().Parameter(sim::kParBreakCause), std::vector<uint8_t>{sim::kBreakCauseUnspecified});
}

TEST_F(CoreRunTest, ABreakpointOnAFunctionStopsThereAndRunWithTheFlagReturns) {
  int32_t handle = -1;
  ASSERT_EQ(agent().SetBreakpoint(firmware_.Word("tick"), 0, &handle), 0);
  EXPECT_EQ(RunUntilItStops(), 0);
  EXPECT_EQ(ProgramCounter(), firmware_.Word("tick"));
  EXPECT_EQ(emulator().Parameter(sim::kParBreakCause), std::vector<uint8_t>{sim::kBreakCauseProgram});
  const uint16_t first = Counter();
  EXPECT_EQ(first, 1u);

  EXPECT_EQ(RunUntilItStops(), 0);  // from the breakpoint on, round the loop to it again
  EXPECT_EQ(ProgramCounter(), firmware_.Word("tick"));
  EXPECT_EQ(Counter(), first + 1);
}

TEST_F(CoreRunTest, ASingleStepExecutesExactlyOneInstruction) {
  int32_t handle = -1;
  ASSERT_EQ(agent().SetBreakpoint(firmware_.Word("tick"), 0, &handle), 0);
  ASSERT_EQ(RunUntilItStops(), 0);
  ASSERT_EQ(agent().ClearBreakpoint(handle), 0);
  for (int step = 0; step < 3; ++step) {  // tick's two LDS and its STS: two words each
    const uint32_t before = ProgramCounter();
    const uint32_t words = InstructionWords(before);
    EXPECT_EQ(words, 2u);
    ASSERT_EQ(agent().TargetControl(2, 1, 1), 0);
    EXPECT_EQ(ProgramCounter(), before + words);
  }
  EXPECT_EQ(Read(kMemoryDataSpace, firmware_.Data("last_tick"), 1)[0], 1);  // the STS ran
}

TEST_F(CoreRunTest, ADataBreakpointStopsRightAfterTheStoreWithTheNewValue) {
  int32_t handle = -1;
  ASSERT_EQ(agent().SetWatchpoint(firmware_.Data("last_tick"), 0, kWatchWrite, 0, &handle), 0);
  ASSERT_EQ(RunUntilItStops(), 0);  // the start-up code clearing .bss writes it first
  EXPECT_EQ(Counter(), 0u);
  EXPECT_LT(ProgramCounter(), firmware_.Word("tick"));
  for (uint16_t round = 1; round <= 3; ++round) {
    ASSERT_EQ(RunUntilItStops(), 0);
    EXPECT_EQ(emulator().Parameter(sim::kParBreakCause), std::vector<uint8_t>{sim::kBreakCauseData});
    EXPECT_EQ(Counter(), round);
    EXPECT_EQ(Read(kMemoryDataSpace, firmware_.Data("last_tick"), 1)[0], round);
    // The stop is on the instruction after the STS to last_tick.
    const uint32_t pc = ProgramCounter();
    const auto store = Read(kMemoryProgram, (pc - 2) * 2, 4);
    EXPECT_EQ(store[0] & 0x0F, 0x00);
    EXPECT_EQ(store[1] & 0xFE, 0x92);
    EXPECT_EQ(static_cast<uint32_t>(store[2] | store[3] << 8), firmware_.Data("last_tick"));
  }
}

TEST_F(CoreRunTest, RunToAnAddressStopsThere) {
  ASSERT_EQ(agent().TargetControl(3, firmware_.Word("tick"), 0), 0);
  WaitUntilStopped();
  EXPECT_EQ(ProgramCounter(), firmware_.Word("tick"));
  EXPECT_EQ(Counter(), 1u);
}

struct SessionResult {
  std::vector<int32_t> statuses;
  std::vector<uint32_t> programCounters;
  std::vector<uint8_t> counter;

  bool operator==(const SessionResult&) const = default;
};

// A debug session recorded from the simulated emulator (its protocol trace) and played back
// through the replay backend, with no simulator behind the link: the same session gives the
// same results, and a session that asks for something else fails at its first differing byte.
class ReplayDebugSessionTest : public CoreRunTest {
 protected:
  void TearDown() override {
    unsetenv(kTraceEnvironmentVariable);
    std::filesystem::remove(trace_);
    CoreRunTest::TearDown();
  }

  // The agent as a freshly loaded one has it, on the backend given, counting from 0 as a new
  // process does (the sequence numbers are part of every recorded request).
  void StartOver(usb::UsbAccessFactory backend) {
    ReleaseEmulatorDevice();
    Breaks() = {};
    ClearUnnumberedBreaks();
    SetTargetRunState(kTargetIdle);
    DestroyFlashPageCache();
    SetSequenceCounter(0);
    usb::InstallUsbAccessFactory(std::move(backend));
  }

  // Connect, a breakpoint on tick, two runs to it, a single step, and what each showed.
  SessionResult DebugSession(uint32_t breakWord) {
    SessionResult result;
    const auto block = Descriptor();
    auto& statuses = result.statuses;
    statuses.push_back(agent().Connect(block.data()));
    int32_t handle = -1;
    statuses.push_back(agent().SetBreakpoint(breakWord, 0, &handle));
    for (int round = 0; round < 2; ++round) {
      statuses.push_back(agent().Run(1));
      uint32_t pc = 0;
      statuses.push_back(agent().ReadRegisters(&kProgramCounter, &pc, 1));
      result.programCounters.push_back(pc);
    }
    statuses.push_back(agent().ClearBreakpoint(handle));
    statuses.push_back(agent().TargetControl(2, 1, 1));
    result.counter.resize(2);
    MemoryRequest request{kMemoryDataSpace, firmware_.Data("counter"), result.counter.data(), 2, nullptr};
    statuses.push_back(agent().ReadMemory(&request));
    statuses.push_back(agent().Disconnect());
    return result;
  }

  SessionResult Record() {
    setenv(kTraceEnvironmentVariable, trace_.c_str(), 1);
    StartOver(sim::CreateSimulatedUsbAccess);
    SessionResult recorded = DebugSession(firmware_.Word("tick"));
    ReleaseEmulatorDevice();
    unsetenv(kTraceEnvironmentVariable);
    return recorded;
  }

  std::shared_ptr<usb::TraceReplay> Replay() {
    auto replay = usb::TraceReplay::FromFile(trace_);
    StartOver([replay] { return usb::CreateReplayAccess(replay); });
    return replay;
  }

  // A name of its own: ctest runs this suite's tests side by side, and other checkouts too.
  std::string trace_ = (std::filesystem::temp_directory_path() /
                        ("mkii-replay-debug-" + std::to_string(std::random_device{}()) + ".trace"))
                           .string();
};

TEST_F(ReplayDebugSessionTest, TheRecordedSessionReplaysWithTheSameResults) {
  const SessionResult recorded = Record();
  ASSERT_EQ(recorded.statuses, std::vector<int32_t>(recorded.statuses.size(), 0));
  ASSERT_EQ(recorded.programCounters, (std::vector<uint32_t>(2, firmware_.Word("tick"))));

  const auto replay = Replay();
  EXPECT_EQ(DebugSession(firmware_.Word("tick")), recorded);
  EXPECT_EQ(replay->Difference(), "");
  EXPECT_EQ(replay->RequestsLeft(), 0u);
}

TEST_F(ReplayDebugSessionTest, ABreakpointElsewhereFailsAtItsAddressByte) {
  Record();
  const auto replay = Replay();
  const uint32_t elsewhere = firmware_.Word("tick") + 1;
  const SessionResult changed = DebugSession(elsewhere);
  EXPECT_NE(changed.statuses[1], 0) << "the set-breakpoint request is not the recorded one";
  // Set breakpoint: code, type, number, then the address low byte first at body byte 3. (In
  // the regular expressions that GoogleTest has on Windows too: no classes, no counts.)
  EXPECT_THAT(replay->Difference(),
              ::testing::MatchesRegex("request .+ differs from the recorded one at byte 11 \\(body byte 3\\): "
                                      "sent 0x.., recorded 0x.."));
}

}  // namespace
}  // namespace mkii
