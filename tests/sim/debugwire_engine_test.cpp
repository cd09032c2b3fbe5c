// SPDX-License-Identifier: GPL-3.0-or-later
// The debugWIRE unit's sync rules one condition at a time, which the frame-level tests reach
// only as a whole: each condition alone keeps the part from answering on the dW line.

#include "sim/emulator/debugwire_engine.h"

#include <gtest/gtest.h>

#include <memory>

#include "sim/emulator/protocol_codes.h"
#include "tests/support/required_part.h"

namespace mkii::sim {
namespace {

constexpr DebugWireConditions kReady{true, true, false, true, false};

class DebugWireEngineTest : public ::testing::Test {
 protected:
  std::unique_ptr<TargetModel> target_ = CreateMemoryTargetModel(RequiredPart("ATmega328P"));
  DebugWireEngine engine_{*target_};
};

TEST_F(DebugWireEngineTest, EachConditionAloneKeepsThePartSilent) {
  const DebugWireResult ready = engine_.Handle(kCmndGetSync, kReady);
  EXPECT_EQ(ready.status, kRspOk);
  EXPECT_TRUE(ready.halts);
  EXPECT_FALSE(ready.left);

  struct Case {
    const char* name;
    bool DebugWireConditions::*field;
  };
  for (const Case& c :
       {Case{"DWEN programmed after the last power-up", &DebugWireConditions::enabledAtPowerUp},
        Case{"DWEN unprogrammed since the power-up", &DebugWireConditions::enabled},
        Case{"RSTDISBL programmed", &DebugWireConditions::resetPinDisabled},
        Case{"no clock", &DebugWireConditions::clocked}, Case{"lock bits programmed", &DebugWireConditions::locked}}) {
    SCOPED_TRACE(c.name);
    DebugWireConditions conditions = kReady;
    conditions.*c.field = !(conditions.*c.field);
    EXPECT_FALSE(engine_.Answers(conditions));
    for (const uint8_t command : {kCmndGetSync, kCmndRestoreTarget}) {
      const DebugWireResult result = engine_.Handle(command, conditions);
      EXPECT_EQ(result.status, kRspDebugWireSyncFailed);
      EXPECT_FALSE(result.halts);
      EXPECT_FALSE(result.left);
    }
  }
  EXPECT_FALSE(engine_.Left());  // a refused restore-target hands nothing back
}

// A restore-target hands the reset pin back until the part powers up again, in this process
// or, through the state file, the next one.
TEST_F(DebugWireEngineTest, ARestoreTargetLastsUntilThePowerUp) {
  EXPECT_TRUE(engine_.HoldsResetPin(kReady));
  const DebugWireResult restored = engine_.Handle(kCmndRestoreTarget, kReady);
  EXPECT_EQ(restored.status, kRspOk);
  EXPECT_TRUE(restored.left);
  EXPECT_FALSE(engine_.HoldsResetPin(kReady));
  EXPECT_EQ(engine_.Handle(kCmndGetSync, kReady).status, kRspDebugWireSyncFailed);

  DebugWireEngine next{*target_};
  next.ContinueLeft(engine_.Left());
  EXPECT_FALSE(next.Answers(kReady));
  next.PowerUp();
  EXPECT_TRUE(next.Answers(kReady));
  EXPECT_TRUE(next.HoldsResetPin(kReady));
}

}  // namespace
}  // namespace mkii::sim
