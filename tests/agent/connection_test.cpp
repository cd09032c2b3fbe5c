// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

#include "agent/run_state.h"
#include "commands/device_descriptor.h"
#include "commands/execution.h"
#include "commands/memory.h"
#include "commands/parameters.h"
#include "commands/programming_mode.h"
#include "devices/jtag_clock.h"
#include "link/frame.h"
#include "sim/emulator/fault_rules.h"
#include "tests/support/sim_fixture.h"

namespace mkii {
namespace {

using testing::SimulatorTest;
using Bytes = std::vector<uint8_t>;

class ConnectTest : public SimulatorTest {};

// Command code and, for parameters and memory, the byte that says which one.
std::vector<std::pair<uint8_t, uint8_t>> Shape(const std::vector<sim::LoggedCommand>& log) {
  std::vector<std::pair<uint8_t, uint8_t>> shape;
  for (const auto& command : log) shape.emplace_back(command.Code(), command.body.size() > 1 ? command.body[1] : 0);
  return shape;
}

const std::vector<std::pair<uint8_t, uint8_t>> kConnectCommands = {
    {0x01, 0},    {0x02, 0x03}, {0x03, 0x06}, {0x02, 0x1B}, {0x03, 0x0E}, {0x14, 0},    {0x05, 0xB3}, {0x05, 0xB2},
    {0x04, 0xB2}, {0x15, 0},    {0x02, 0x09}, {0x02, 0x07}, {0x02, 0x23}, {0x0C, 0x00}, {0x02, 0x1F}};

TEST_F(ConnectTest, FreshConnectSendsTheFifteenCommandsNumberedFromZero) {
  // A name of its own: other checkouts run this suite on the same machine.
  const auto tracePath =
      std::filesystem::temp_directory_path() / ("mkii-connect-" + std::to_string(std::random_device{}()) + ".trace");
  std::filesystem::remove(tracePath);
  setenv("MKII_TRACE", tracePath.string().c_str(), 1);
  ReleaseEmulatorDevice();
  SetSequenceCounter(0);  // as in a freshly loaded agent
  const auto block = Descriptor();

  EXPECT_EQ(agent().Connect(block.data()), 0);
  unsetenv("MKII_TRACE");

  const auto log = Commands();
  auto shape = Shape(log);
  shape[13].second = 0;  // the descriptor body starts with descriptor bytes
  EXPECT_EQ(shape, kConnectCommands);
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].sequence, i);
  EXPECT_EQ(log[8].body, (Bytes{0x04, 0xB2, 1, 0, 0, 0, 1, 0, 0, 0, 0x19}))
      << "factory high fuse 0x99 with OCDEN and JTAGEN programmed";
  EXPECT_EQ(log[13].body.size(), 299u);
  EXPECT_TRUE(reports_.Take().empty());
  EXPECT_EQ(GetTargetRunState(), kTargetProgramming);

  std::ifstream trace(tracePath);
  int writes = 0;
  for (std::string line; std::getline(trace, line);) writes += line.find(" > ") != std::string::npos;
  EXPECT_EQ(writes, 15);
  trace.close();
  ReleaseEmulatorDevice();  // the link holds the trace open, and Windows removes no open file
  std::filesystem::remove(tracePath);
}

// A failed fuse step must not leave the emulator in programming mode, where it would refuse
// every later Connect.
TEST_F(ConnectTest, AFailedFuseStepLeavesProgrammingModeAndTheNextConnectSucceeds) {
  const auto block = Descriptor();
  emulator().AddFaultRule(sim::FaultRule::RespondWith(0xA0).OnCommand(0x04));
  EXPECT_EQ(agent().Connect(block.data()), 9);
  EXPECT_FALSE(emulator().InProgrammingMode());
  EXPECT_EQ(Commands().back().Code(), 0x15);
  EXPECT_EQ(agent().Connect(block.data()), 0);
}

// A target an earlier session lost track of (left running by a stop that failed, or in
// programming mode by a leave that never arrived) makes the emulator refuse its mode: Connect
// stops it and goes on. A refusal with the target stopped stays a failure.
TEST_F(ConnectTest, StopsATargetLeftRunningOrInProgrammingMode) {
  struct Case {
    const char* name;
    std::function<void()> leave;
    uint8_t stopCommand;  // 0: the refusal stays
  };
  const std::vector<Case> cases = {
      {"running", [] { ASSERT_EQ(StartTarget(), 0); }, 0x0A},
      {"programming", [] { ASSERT_EQ(EnterProgrammingMode(), 0); }, 0x15},
      {"stopped", [&] { emulator().AddFaultRule(sim::FaultRule::RespondWith(0xA5).OnCommand(0x02)); }, 0},
  };
  const auto block = Descriptor();
  for (const auto& [name, leave, stopCommand] : cases) {
    SCOPED_TRACE(name);
    ConnectOrFail();
    leave();
    emulator().ClearLog();
    EXPECT_EQ(agent().Connect(block.data()), stopCommand ? 0 : 9);
    const auto shape = Shape(Commands());
    ASSERT_GE(shape.size(), 3u);
    EXPECT_EQ(shape[2], (std::pair<uint8_t, uint8_t>{0x03, 0x1A})) << "the refusal asks for the target's state";
    if (stopCommand) {
      EXPECT_EQ(shape[3].first, stopCommand);
      EXPECT_EQ(shape[4], (std::pair<uint8_t, uint8_t>{0x02, 0x03})) << "the mode once more";
      EXPECT_EQ(shape.size(), kConnectCommands.size() + 3);
    } else {
      EXPECT_EQ(shape.size(), 3u);
    }
    EXPECT_EQ(emulator().McuState(), sim::kMcuStopped);
    emulator().ClearFaultRules();
    EXPECT_EQ(agent().Connect(block.data()), 0);
  }
}

// Every parameter write with its value: emulator mode, daisy chain, timers, JTAG clock,
// connect option and program entry point.
TEST_F(ConnectTest, ParameterWritesCarryTheirValues) {
  const auto block = Descriptor();
  ASSERT_EQ(agent().Connect(block.data()), 0);
  std::vector<Bytes> writes;
  for (const auto& command : Commands()) {
    if (command.Code() == 0x02) writes.push_back(command.body);
  }
  EXPECT_EQ(writes, (std::vector<Bytes>{{0x02, 0x03, 0x01},
                                        {0x02, 0x1B, 0, 0, 0, 0},
                                        {0x02, 0x09, 0x00},
                                        {0x02, 0x07, 22},  // 243 kHz: the factory part runs at 1 MHz
                                        {0x02, 0x23, 0x00},
                                        {0x02, 0x1F, 0, 0, 0, 0}}));
}

// The debug clock Connect writes: below a quarter of the clock the low fuse gives the part,
// never faster than the usual setting 5, and the host's own choice where it made one.
TEST_F(ConnectTest, PicksTheDebugClockFromThePartsClock) {
  struct Case {
    const char* name;
    uint8_t lowFuse;
    const char* chosenKhz;  // nullptr: none
    uint8_t setting;
  };
  const Case cases[] = {
      {"factory 1 MHz RC", 0xE1, nullptr, 22},  // 243 kHz
      {"4 MHz RC", 0xE3, nullptr, 6},           // 892 kHz
      {"8 MHz RC keeps the usual", 0xE4, nullptr, 5},
      {"chosen 100 kHz", 0xE1, "100", 54},  // 99 kHz
      {"a choice that is no number", 0xE1, "fast", 22},
  };
  const auto block = Descriptor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator().Target().WriteByte(sim::TargetMemory::Fuses, 0, c.lowFuse);
    if (c.chosenKhz) setenv(kDebugClockEnvironmentVariable, c.chosenKhz, 1);
    emulator().ClearLog();
    EXPECT_EQ(agent().Connect(block.data()), 0);
    unsetenv(kDebugClockEnvironmentVariable);
    EXPECT_EQ(emulator().Parameter(0x07), (Bytes{c.setting}));
    uint8_t byte = 0;
    MemoryRequest sram{kMemoryDataSpace, 0x100, &byte, 1, nullptr};
    EXPECT_EQ(agent().ReadMemory(&sram), 0) << "the debug session works at that clock";
    const auto lines = reports_.Take();
    EXPECT_EQ(lines.size(), std::string_view(c.name).starts_with("a choice") ? 1u : 0u);
  }
}

// A factory-fresh ATmega128 runs at 1 MHz: with the debug clock forced above a quarter of
// that, every debug command fails, while programming (limited by the part's rating, not its
// clock) goes on working.
TEST_F(ConnectTest, ADebugClockAboveAQuarterOfTheTargetsClockFailsDebuggingOnly) {
  ConnectOrFail();
  uint8_t byte = 0;
  MemoryRequest sram{kMemoryDataSpace, 0x100, &byte, 1, nullptr};
  ASSERT_EQ(agent().ReadMemory(&sram), 0);
  const uint8_t usual = kDefaultDebugJtagClockSetting;  // 1.07 MHz
  ASSERT_EQ(SetParameter(kParamJtagClock, {&usual, 1}), kStatusOk);
  EXPECT_EQ(agent().ReadMemory(&sram), 9);
  EXPECT_EQ(StepTarget(1, 1), kStatusFailed);
  EXPECT_EQ(EnterProgrammingMode(), kStatusOk);
  uint8_t lock = 0;
  EXPECT_EQ(ReadMemoryBlock({kMemoryLockBits, 0, &lock, 1, nullptr}), kStatusOk);
  EXPECT_EQ(LeaveProgrammingMode(), kStatusOk);
}

TEST_F(ConnectTest, KeepsTheUsersOtherHighFuseBits) {
  emulator().Target().WriteByte(sim::TargetMemory::Fuses, 1, 0xD1);  // EESAVE and CKOPT settings of a user
  const auto block = Descriptor();
  ASSERT_EQ(agent().Connect(block.data()), 0);
  EXPECT_EQ(emulator().Target().ReadByte(sim::TargetMemory::Fuses, 1), 0x11);
}

// The part the JTAG ID names says where OCDEN and JTAGEN are: bits 1 and 0 on the ATmega406.
TEST_F(ConnectTest, ProgramsTheDebugFusesWhereThePartKeepsThem) {
  sim::EmulatorOptions options;
  options.profile = FindDeviceProfile("ATmega406");
  bench().Reset(options);
  const auto block = Descriptor();
  ASSERT_EQ(agent().Connect(block.data()), 0);
  EXPECT_EQ(emulator().Target().ReadByte(sim::TargetMemory::Fuses, 1), 0xFC);  // from the factory 0xFE
}

TEST_F(ConnectTest, AcceptsASignOnReplyWithoutInformation) {
  emulator().AddFaultRule(sim::FaultRule::RespondWith(0x80).OnCommand(0x01));
  const auto block = Descriptor();
  EXPECT_EQ(agent().Connect(block.data()), 0);
  EXPECT_EQ(Commands().size(), 15u);
}

TEST_F(ConnectTest, FailedJtagIdReadStopsTheSequenceButPreparesTheState) {
  // The second get-parameter command is the JTAG ID read.
  emulator().AddFaultRule(sim::FaultRule::RespondWith(0xA0).OnCommand(0x03).After(1));
  SetTargetRunState(kTargetIdle);
  auto block = Descriptor();
  block[0] = 0x5A;
  EXPECT_EQ(agent().Connect(block.data()), 9);
  const auto shape = Shape(Commands());
  EXPECT_EQ(shape, decltype(shape)(kConnectCommands.begin(), kConnectCommands.begin() + 5));
  EXPECT_EQ(GetTargetRunState(), kTargetProgramming);
  EXPECT_EQ(GetStoredDeviceDescriptor().bytes[0], 0x5A);
  EXPECT_TRUE(RunStopEvent());
  for (const auto& slot : Breaks().slots) EXPECT_TRUE(slot.free);
  EXPECT_TRUE(reports_.Take().empty());
}

TEST_F(ConnectTest, NoDescriptorBlockFailsTheDescriptorStepInsteadOfCrashing) {
  EXPECT_EQ(agent().Connect(nullptr), 9);
  const auto shape = Shape(Commands());
  EXPECT_EQ(shape, decltype(shape)(kConnectCommands.begin(), kConnectCommands.begin() + 13));
  EXPECT_TRUE(RunStopEvent());
}

TEST_F(ConnectTest, WithoutEmulatorFailsAfterTheAttachWaitWithTheNotReadyLine) {
  bench().UnplugAll();
  ReleaseEmulatorDevice();
  const auto block = Descriptor();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(agent().Connect(block.data()), 9);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_EQ(reports_.Take(), std::vector<std::string>{testing::NotReadyLine()});
  EXPECT_TRUE(RunStopEvent());
}

// A state path the simulator cannot use stops it with one clear line, not an abort.
TEST_F(ConnectTest, AStatePathThatIsAFolderFailsConnectWithOneLine) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  setenv(sim::kStateEnvironmentVariable, folder.string().c_str(), 1);
  bench().Reset();
  unsetenv(sim::kStateEnvironmentVariable);
  EXPECT_EQ(agent().Connect(Descriptor().data()), 9);
  const auto lines = reports_.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "The simulated JTAGICE mkII cannot start: the simulated chip's state file " + folder.string() +
                          " is a directory\r\n");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  bench().Reset();
}

TEST_F(ConnectTest, DisconnectReleasesTheLinkAndThePerConnectionState) {
  ConnectOrFail();
  EXPECT_EQ(agent().Disconnect(), 0);
  EXPECT_EQ(Commands().front().Code(), 0x00);
  EXPECT_FALSE(RunStopEvent());
  EXPECT_EQ(Breaks().nextHandle, kFirstUnnumberedHandle);

  emulator().ClearLog();
  uint8_t byte = 0;
  MemoryRequest flash{kMemoryFlash, 0, &byte, 1, nullptr};
  EXPECT_EQ(agent().ReadMemory(&flash), 159);
  EXPECT_EQ(agent().WriteMemory(&flash), 159);
  EXPECT_TRUE(Commands().empty()) << "nothing reaches the emulator without the page cache";
}

TEST_F(ConnectTest, DisconnectWithoutConnectSignsOffAndReleases) {
  EXPECT_EQ(agent().Disconnect(), 0);
  EXPECT_EQ(Shape(Commands()), (std::vector<std::pair<uint8_t, uint8_t>>{{0x00, 0}}));
}

}  // namespace
}  // namespace mkii
