// SPDX-License-Identifier: GPL-3.0-or-later
// A host that calls from two threads at once: every call gets its own exchange, none fails
// for the other's sake.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands/memory.h"
#include "platform/thread.h"
#include "tests/support/sim_fixture.h"

namespace mkii {
namespace {

using Bytes = std::vector<uint8_t>;

class ConcurrentCallsTest : public testing::SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    ConnectOrFail();
  }

  // One thread's rounds: its own SRAM bytes written and read back, a register read, a flash
  // read. The first failure ends the rounds, with what failed.
  std::string Rounds(uint32_t sramAddress, uint8_t seed, int rounds) {
    for (int round = 0; round < rounds; ++round) {
      Bytes written(8, static_cast<uint8_t>(seed + round)), read(8, 0);
      MemoryRequest write{kMemoryDataSpace, sramAddress, written.data(), 8, nullptr};
      MemoryRequest readBack{kMemoryDataSpace, sramAddress, read.data(), 8, nullptr};
      if (const AgentStatus status = agent().WriteMemory(&write); status != 0) return Failure("WriteMemory", status);
      if (const AgentStatus status = agent().ReadMemory(&readBack); status != 0) return Failure("ReadMemory", status);
      if (read != written) return "round " + std::to_string(round) + ": SRAM read back other bytes";
      const int32_t numbers[] = {0, 31};
      uint32_t values[2] = {};
      if (const AgentStatus status = agent().ReadRegisters(numbers, values, 2); status != 0) {
        return Failure("ReadRegisters", status);
      }
      Bytes flash(4, 0);
      MemoryRequest flashRead{kMemoryProgram, static_cast<uint32_t>(round % 64) * 256, flash.data(), 4, nullptr};
      if (const AgentStatus status = agent().ReadMemory(&flashRead); status != 0)
        return Failure("flash ReadMemory", status);
    }
    return {};
  }

  static std::string Failure(const char* call, AgentStatus status) {
    return std::string(call) + " returned " + std::to_string(status);
  }
};

TEST_F(ConcurrentCallsTest, TwoThreadsOfCallsNeverFailEachOther) {
  constexpr int kRounds = 1500;
  std::string first, second;
  std::atomic<bool> otherDone = false;
  std::thread other([&] {
    second = Rounds(0x0300, 0x40, kRounds);
    otherDone = true;
  });
  first = Rounds(0x0200, 0x10, kRounds);
  // The report window is this thread's: it pumps while it waits, as a host must.
  while (!otherDone) {
    PumpThreadMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  other.join();
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "");
}

}  // namespace
}  // namespace mkii
