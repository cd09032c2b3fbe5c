// SPDX-License-Identifier: GPL-3.0-or-later
// The mkii programming session against the simulated emulator.

#include "tools/mkii/programming_session.h"

#include <gtest/gtest.h>

#include "sim/emulator/fault_rules.h"
#include "tests/support/sim_fixture.h"

namespace mkii::cli {
namespace {

class SessionTest : public testing::SimulatorTest {};

// The JTAG ID's revision nibble differs between chips of one part: the part is still found.
TEST_F(SessionTest, APartWhoseJtagIdRevisionDiffersIsStillDetected) {
  const uint32_t id = (emulator().Profile().jtagId & 0x0FFFFFFF) | 0x30000000;
  ASSERT_NE(id, emulator().Profile().jtagId);
  const std::vector<uint8_t> reply{0x81, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                                   static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24)};
  emulator().AddFaultRule(sim::FaultRule::ReplyWithBody(reply).OnCommand(0x03).After(1));  // after the voltage
  ProgrammingSession session(SessionRequest{});
  EXPECT_EQ(session.JtagId(), id);
  EXPECT_EQ(session.Part().name, emulator().Profile().name);
  EXPECT_TRUE(session.PartDetected());
  EXPECT_EQ(emulator().PendingFaultRules(), 0u) << "the rule answered the JTAG ID read";
}

}  // namespace
}  // namespace mkii::cli
