// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/parameters.h"

#include <gtest/gtest.h>

#include <array>

#include "link/frame.h"
#include "tests/commands/command_fixture.h"

namespace mkii::testing {
namespace {

using sim::FaultRule;

class ParametersTest : public CommandTest {};

TEST_F(ParametersTest, VoltageArrivesAsLittleEndianMillivolts) {
  Emulator().Target().SetTargetVoltageMv(3300);
  std::array<uint8_t, 2> value{};
  uint32_t length = 0;
  ASSERT_EQ(GetParameter(kParamTargetVoltage, value, &length), kStatusOk);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(value[0] | (value[1] << 8), 3300);
  EXPECT_EQ(SentBodies().back(), (std::vector<uint8_t>{0x03, kParamTargetVoltage}));
}

TEST_F(ParametersTest, ValueTooLongLeavesDestinationAndLengthUntouched) {
  std::array<uint8_t, 2> value{0xAA, 0xBB};
  uint32_t length = 77;
  EXPECT_EQ(GetParameter(kParamJtagId, value, &length), kStatusOk);
  EXPECT_EQ(value, (std::array<uint8_t, 2>{0xAA, 0xBB}));
  EXPECT_EQ(length, 77u);
}

TEST_F(ParametersTest, OkInsteadOfAValueFails) {
  Emulator().AddFaultRule(FaultRule::RespondWith(sim::kRspOk).OnCommand(sim::kCmndGetParameter));
  std::array<uint8_t, 4> value{};
  uint32_t length = 0;
  EXPECT_EQ(GetParameter(kParamJtagId, value, &length), kStatusFailed);
  EXPECT_TRUE(report_.Lines().empty());
}

TEST_F(ParametersTest, MissingLengthOrDestinationSendsNothing) {
  ASSERT_NE(GetEmulatorDevice(), nullptr);
  const uint16_t pending = PendingSequenceNumber();
  std::array<uint8_t, 4> value{};
  uint32_t length = 0;
  EXPECT_EQ(GetParameter(kParamJtagId, value, nullptr), kStatusFailed);
  EXPECT_EQ(GetParameter(kParamJtagId, {}, &length), kStatusFailed);
  EXPECT_EQ(PendingSequenceNumber(), pending);
  EXPECT_TRUE(Emulator().CommandLog().empty());
}

TEST_F(ParametersTest, SetSendsTheValueBytesUnchanged) {
  const std::array<uint8_t, 4> chain{0, 0, 0, 0};
  ASSERT_EQ(SetParameter(kParamDaisyChain, chain), kStatusOk);
  EXPECT_EQ(SentBodies().back(), (std::vector<uint8_t>{0x02, kParamDaisyChain, 0, 0, 0, 0}));
  const uint8_t mode = 1;
  ASSERT_EQ(SetParameter(kParamEmulatorMode, {&mode, 1}), kStatusOk);
  EXPECT_EQ(Emulator().EmulatorMode(), 1);

  Emulator().AddFaultRule(FaultRule::RespondWith(sim::kRspFailed).OnCommand(sim::kCmndSetParameter));
  EXPECT_EQ(SetParameter(kParamEmulatorMode, {&mode, 1}), kStatusFailed);
  EXPECT_TRUE(report_.Lines().empty());
}

TEST_F(ParametersTest, ReadTimeOutIsReported) {
  Emulator().AddFaultRule(FaultRule::DropReply().OnCommand(sim::kCmndGetParameter));
  std::array<uint8_t, 4> value{};
  uint32_t length = 0;
  EXPECT_EQ(GetParameter(kParamJtagId, value, &length), kStatusFailed);
  EXPECT_EQ(report_.Lines(), std::vector<std::string>{TransferLine(usb::kTimeout)});
}

}  // namespace
}  // namespace mkii::testing
