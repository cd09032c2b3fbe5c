// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The pages against the simulated emulator: a connected agent, the fake screen, and the
// memory writes that the emulator saw.

#include <cstdint>
#include <vector>

#include "sim/emulator/fault_rules.h"
#include "sim/emulator/protocol_codes.h"
#include "tests/support/sim_fixture.h"
#include "tests/toolwindow/page_fakes.h"

namespace mkii::testing {

struct MemoryWrite {
  uint8_t type;
  uint32_t address;
  std::vector<uint8_t> data;
  bool operator==(const MemoryWrite&) const = default;
};

class PageDeviceTest : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    ConnectOrFail();
    // Connecting programs OCDEN; the pages start from the part's factory fuses.
    const uint8_t factory[] = {0xE1, 0x99, 0xFD};
    emulator().Target().Write(sim::TargetMemory::Fuses, 0, factory);
  }

  // Write memory commands since the last ClearLog, in order.
  std::vector<MemoryWrite> MemoryWrites() {
    std::vector<MemoryWrite> writes;
    for (const auto& command : Commands()) {
      if (command.Code() != sim::kCmndWriteMemory || command.body.size() < 10) continue;
      const auto& body = command.body;
      const uint32_t address = static_cast<uint32_t>(body[6] | body[7] << 8 | body[8] << 16 | body[9] << 24);
      writes.push_back({body[1], address, {body.begin() + 10, body.end()}});
    }
    return writes;
  }
  std::size_t CommandCount(uint8_t code) {
    std::size_t count = 0;
    for (const auto& command : Commands()) count += command.Code() == code;
    return count;
  }
  void FailNext(uint8_t command, int times = 1) {
    emulator().AddFaultRule(sim::FaultRule::RespondWith(sim::kRspFailed).OnCommand(command).Times(times));
  }

  FakeScreen screen;
};

}  // namespace mkii::testing
