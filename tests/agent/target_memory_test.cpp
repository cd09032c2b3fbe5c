// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "agent/run_state.h"
#include "sim/emulator/fault_rules.h"
#include "tests/support/sim_fixture.h"

namespace mkii {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::FaultRule;
using sim::TargetMemory;

class TargetMemoryTest : public testing::SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    ConnectOrFail();
  }
};

TEST_F(TargetMemoryTest, ReadChainStopsAtTheFailingRequestWithItsLine) {
  Bytes first(4, 0xEE), second(16, 0xEE), third(4, 0xEE);
  MemoryRequest r3{kMemoryDataSpace, 0, third.data(), 4, nullptr};
  MemoryRequest r2{kMemoryDataSpace, 496, second.data(), 16, &r3};
  MemoryRequest r1{kMemoryDataSpace, 0, first.data(), 4, &r2};
  emulator().AddFaultRule(FaultRule::RespondWith(0xA3).OnCommand(0x05).After(1));

  EXPECT_EQ(agent().ReadMemory(&r1), 9);
  EXPECT_EQ(reports_.Take(), std::vector<std::string>{"Reading 0x0010 bytes from address 0x01F0 failed!\r\n"});
  EXPECT_EQ(Commands().size(), 2u);
  EXPECT_EQ(third, Bytes(4, 0xEE)) << "the request after the failing one is not touched";
}

TEST_F(TargetMemoryTest, NullChainsSucceedWithoutTraffic) {
  EXPECT_EQ(agent().ReadMemory(nullptr), 0);
  EXPECT_EQ(agent().WriteMemory(nullptr), 0);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(TargetMemoryTest, PageSizeZeroIsReportedAsAnInterruption) {
  auto block = Descriptor();
  block[243] = block[244] = 0;  // flash page size
  block[245] = 0;               // EEPROM page size
  ASSERT_EQ(agent().Connect(block.data()), 0);
  reports_.Take();
  uint8_t byte = 0;
  MemoryRequest flash{kMemoryFlash, 0, &byte, 1, nullptr};
  MemoryRequest eeprom{kMemoryEeprom, 0, &byte, 1, nullptr};
  EXPECT_EQ(agent().ReadMemory(&flash), 9);
  EXPECT_EQ(agent().WriteMemory(&eeprom), 9);
  EXPECT_EQ(reports_.Take(),
            (std::vector<std::string>{"Reading memory is interrupted!\r\n", "Writing memory is interrupted!\r\n"}));
}

TEST_F(TargetMemoryTest, ReadRegistersReadsGeneralRegistersAndTheProgramCounter) {
  emulator().Target().SetRegister(0, 0x11);
  emulator().Target().SetRegister(31, 0x22);
  emulator().Target().SetProgramCounter(0x1234);
  const int32_t numbers[] = {0, 31, 1024, -1, 40};
  uint32_t values[] = {0, 0, 0, 0xAAAA, 0xBBBB};

  EXPECT_EQ(agent().ReadRegisters(numbers, values, 5), 0);
  EXPECT_EQ(std::vector<uint32_t>(values, values + 5), (std::vector<uint32_t>{0x11, 0x22, 0x1234, 0xAAAA, 0xBBBB}));
  const auto log = Commands();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].body, (Bytes{0x05, 0x20, 4, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(log[1].body, (Bytes{0x05, 0x20, 4, 0, 0, 0, 31, 0, 0, 0}));
  EXPECT_EQ(log[2].body, (Bytes{0x07}));
}

TEST_F(TargetMemoryTest, FailedRegisterReadYieldsZeroAndStillSucceeds) {
  emulator().Target().SetRegister(3, 0x77);
  emulator().AddFaultRule(FaultRule::RespondWith(0xA0).OnCommand(0x05));
  const int32_t numbers[] = {3};
  uint32_t values[] = {0xFFFF};
  EXPECT_EQ(agent().ReadRegisters(numbers, values, 1), 0);
  EXPECT_EQ(values[0], 0u);
}

TEST_F(TargetMemoryTest, WriteRegistersWritesTheLowByte) {
  const int32_t numbers[] = {5, -3, 99};
  const uint32_t values[] = {0x234, 1, 2};
  EXPECT_EQ(agent().WriteRegisters(numbers, values, 3), 0);
  const auto log = Commands();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, (Bytes{0x04, 0x20, 1, 0, 0, 0, 5, 0, 0, 0, 0x34}));
  EXPECT_EQ(emulator().Target().Register(5), 0x34);
}

TEST_F(TargetMemoryTest, RunningTargetRefusesEveryGuardedCallback) {
  SetTargetRunState(kTargetRunning);
  uint8_t byte = 0;
  MemoryRequest request{kMemoryDataSpace, 0, &byte, 1, nullptr};
  const int32_t numbers[] = {0};
  uint32_t values[] = {0};
  int32_t handle = 0;
  EXPECT_EQ(agent().ReadMemory(&request), 158);
  EXPECT_EQ(agent().WriteMemory(&request), 158);
  EXPECT_EQ(agent().ReadRegisters(numbers, values, 1), 158);
  EXPECT_EQ(agent().WriteRegisters(numbers, values, 1), 158);
  EXPECT_EQ(agent().SetBreakpoint(0x100, 0, &handle), 158);
  EXPECT_EQ(agent().SetWatchpoint(0x100, 0, 1, 0, &handle), 158);
  EXPECT_EQ(agent().ClearBreakpoint(7), 158);
  EXPECT_EQ(agent().ClearWatchpoint(7), 160) << "a bad watchpoint handle is refused before the run check";
  SetTargetRunState(kTargetStopped);
  EXPECT_TRUE(Commands().empty());
  EXPECT_TRUE(reports_.Take().empty());
}

TEST_F(TargetMemoryTest, EraseRequestReportsTheFirstFailure) {
  emulator().Target().WriteByte(TargetMemory::Flash, 0, 0x12);
  EXPECT_EQ(agent().TargetControl(4, 0, 0), 0);
  EXPECT_EQ(emulator().Target().ReadByte(TargetMemory::Flash, 0), 0xFF);
  EXPECT_EQ(GetTargetRunState(), kTargetIdle);

  emulator().ClearLog();
  emulator().AddFaultRule(FaultRule::RespondWith(0xA0).OnCommand(0x13));
  EXPECT_EQ(agent().TargetControl(4, 0, 0), 9);
  EXPECT_EQ(Commands().back().Code(), 0x15) << "programming mode is left after a failed erase";

  emulator().AddFaultRule(FaultRule::RespondWith(0xA0).OnCommand(0x14));
  emulator().ClearLog();
  EXPECT_EQ(agent().TargetControl(4, 0, 0), 9);
  EXPECT_EQ(Commands().size(), 2u) << "no erase without programming mode, but still the leave";
}

TEST_F(TargetMemoryTest, ProgramRequestStopsAtTheFirstFailedWriteAndLeavesProgrammingMode) {
  uint8_t low = 0xE4, high = 0x11, lock = 0xFC;
  MemoryRequest lockRequest{kMemoryLockBits, 0, &lock, 1, nullptr};
  MemoryRequest highRequest{kMemoryFuses, 1, &high, 1, &lockRequest};
  MemoryRequest lowRequest{kMemoryFuses, 0, &low, 1, &highRequest};
  EXPECT_EQ(agent().TargetControl(6, reinterpret_cast<uintptr_t>(&lowRequest), 0), 0);
  EXPECT_EQ(emulator().Target().ReadByte(TargetMemory::Fuses, 0), 0xE4);
  EXPECT_EQ(emulator().Target().ReadByte(TargetMemory::Lock, 0), 0xFC);

  emulator().ClearLog();
  emulator().AddFaultRule(FaultRule::RespondWith(0xA0).OnCommand(0x04));
  EXPECT_EQ(agent().TargetControl(6, reinterpret_cast<uintptr_t>(&lowRequest), 0), 9);
  const auto log = Commands();
  ASSERT_EQ(log.size(), 3u) << "enter, the failing write, leave";
  EXPECT_EQ(log[2].Code(), 0x15);
  EXPECT_EQ(GetTargetRunState(), kTargetIdle);
}

// Request 8 reads in programming mode what the emulator serves only there, and leaves it
// also after a failed read.
TEST_F(TargetMemoryTest, ReadInProgrammingModeFillsTheChainAndAlwaysLeaves) {
  ASSERT_EQ(agent().Connect(Descriptor().data()), 0);
  emulator().Target().WriteByte(TargetMemory::Fuses, 0, 0xE4);
  emulator().Target().WriteByte(TargetMemory::Lock, 0, 0xFC);
  Bytes fuses(3, 0);
  uint8_t lock = 0;
  MemoryRequest lockRequest{kMemoryLockBits, 0, &lock, 1, nullptr};
  MemoryRequest fuseRequest{kMemoryFuses, 0, fuses.data(), 3, &lockRequest};
  emulator().ClearLog();
  EXPECT_EQ(agent().TargetControl(8, reinterpret_cast<uintptr_t>(&fuseRequest), 0), 0);
  EXPECT_EQ(fuses[0], 0xE4);
  EXPECT_EQ(lock, 0xFC);
  std::vector<uint8_t> codes;
  for (const auto& command : Commands()) codes.push_back(command.Code());
  EXPECT_EQ(codes, (std::vector<uint8_t>{0x14, 0x05, 0x05, 0x15}));

  emulator().ClearLog();
  emulator().AddFaultRule(FaultRule::RespondWith(0xA0).OnCommand(0x05));
  EXPECT_EQ(agent().TargetControl(8, reinterpret_cast<uintptr_t>(&fuseRequest), 0), 9);
  ASSERT_EQ(Commands().size(), 3u) << "enter, the failing read, leave";
  EXPECT_EQ(Commands().back().Code(), 0x15);
  EXPECT_EQ(GetTargetRunState(), kTargetIdle);
}

TEST_F(TargetMemoryTest, ProgramRequestInterruptedByAPageSizeOfZeroStillLeaves) {
  auto block = Descriptor();
  block[245] = 0;
  ASSERT_EQ(agent().Connect(block.data()), 0);
  emulator().ClearLog();
  uint8_t byte = 1;
  MemoryRequest eeprom{kMemoryEeprom, 0, &byte, 1, nullptr};
  EXPECT_EQ(agent().TargetControl(6, reinterpret_cast<uintptr_t>(&eeprom), 0), 9);
  EXPECT_EQ(Commands().back().Code(), 0x15);
}

// A reply that comes late during one call fails that call only: the next one through the
// agent finds the link clean.
TEST_F(TargetMemoryTest, ALateReplyFailsOneCallAndTheNextSucceeds) {
  for (uint8_t r = 0; r < 4; ++r) emulator().Target().SetRegister(r, static_cast<uint8_t>(r + 1));
  Bytes bytes(4, 0);
  MemoryRequest read{kMemoryDataSpace, 0, bytes.data(), 4, nullptr};
  emulator().AddFaultRule(FaultRule::LateReplyFirst().OnCommand(0x05));
  EXPECT_EQ(agent().ReadMemory(&read), 9);
  EXPECT_EQ(reports_.Take(), std::vector<std::string>{"Reading 0x0004 bytes from address 0x0000 failed!\r\n"});
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(agent().ReadMemory(&read), 0) << call;
    EXPECT_EQ(bytes, (Bytes{1, 2, 3, 4}));
  }
  EXPECT_TRUE(reports_.Take().empty());
}

}  // namespace
}  // namespace mkii
