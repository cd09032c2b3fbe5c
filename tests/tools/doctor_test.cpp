// SPDX-License-Identifier: GPL-3.0-or-later
// mkii doctor on the simulated emulator: what it changes it sets back, and a fact the
// emulator contradicts shows as such and fails the run. (The plain run of the program, with
// ISP and debugWIRE, is in the end-to-end tests.)

#include "tools/mkii/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "commands/parameters.h"
#include "link/emulator_device.h"
#include "programming/cli_error.h"
#include "sim/emulator/bench.h"
#include "sim/emulator/protocol_codes.h"

namespace mkii::cli {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MKII_USB", "sim", 1);
    unsetenv("MKII_SIM_STATE");
    unsetenv("MKII_SIM_DEVICE");
    unsetenv("MKII_TRACE");
    ReleaseEmulatorDevice();
    sim::Bench::Instance().Reset();
  }
  void TearDown() override {
    ReleaseEmulatorDevice();
    sim::Bench::Instance().Reset();
    unsetenv("MKII_USB");
  }
  sim::SimulatedEmulator& Emulator() { return sim::Bench::Instance().Emulator(); }

  // The emulator as another host left it: JTAG at clock setting 7.
  void LeaveEmulatorInJtagAtSetting7() {
    const std::array<uint8_t, 1> jtag{sim::kModeJtag};
    const std::array<uint8_t, 1> clock{7};
    ASSERT_EQ(SetParameter(kParamEmulatorMode, jtag), kStatusOk);
    ASSERT_EQ(SetParameter(kParamJtagClock, clock), kStatusOk);
    ReleaseEmulatorDevice();
  }

  // The doctor's table, and its error when it ends with one.
  std::pair<std::string, std::string> Doctor(const DoctorOptions& options) {
    std::FILE* file = std::tmpfile();
    std::string error;
    {
      Output output(file, {});
      try {
        RunDoctor(options, output);
      } catch (const CliError& failure) {
        error = failure.what();
      }
    }
    std::rewind(file);
    std::string table;
    for (int c; (c = std::fgetc(file)) != EOF;) table.push_back(static_cast<char>(c));
    std::fclose(file);
    return {table, error};
  }
};

TEST_F(DoctorTest, TheModeAndClockItChangesAreSetBack) {
  LeaveEmulatorInJtagAtSetting7();
  const auto [table, error] = Doctor({.isp = true, .debugWire = false, .tracePath = {}});
  EXPECT_EQ(error, "");
  EXPECT_THAT(table, HasSubstr("Set the emulator back to emulator mode 1 and JTAG clock setting 7: OK"));
  EXPECT_EQ(Emulator().Parameter(sim::kParEmulatorMode), std::vector<uint8_t>{sim::kModeJtag});
  EXPECT_EQ(Emulator().Parameter(sim::kParJtagClock), std::vector<uint8_t>{7});
  EXPECT_THAT(table, ContainsRegex("confirmed +0x2F +assumed +command: ISP packet"));
  EXPECT_THAT(table, HasSubstr("signature 1E 97 02 (ATmega128)"));
  EXPECT_THAT(table, ContainsRegex("not checkable here +0x02 +assumed +emulator mode: before a host chose one "
                                   "\\(the emulator was in mode 1 already"));
}

TEST_F(DoctorTest, AnEmulatorThatRefusesTheIspPacketContradictsItAndTheRunFails) {
  LeaveEmulatorInJtagAtSetting7();
  Emulator().AddFaultRule(sim::FaultRule::RespondWith(sim::kRspIllegalCommand).OnCommand(sim::kCmndIspPacket).Always());
  const auto [table, error] = Doctor({.isp = true, .debugWire = false, .tracePath = {}});
  EXPECT_THAT(table, ContainsRegex("contradicted +0x2F +assumed +command: ISP packet .*illegal command"));
  EXPECT_EQ(error, "1 of the facts is contradicted by this emulator (see the table)");
  EXPECT_EQ(Emulator().Parameter(sim::kParEmulatorMode), std::vector<uint8_t>{sim::kModeJtag});
  EXPECT_EQ(Emulator().Parameter(sim::kParJtagClock), std::vector<uint8_t>{7});
}

TEST_F(DoctorTest, AParameterOfAnotherSizeIsContradicted) {
  Emulator().AddFaultRule(sim::FaultRule::ReplyWithBody({sim::kRspParameter, 0x01, 0x02, 0x03})
                              .OnCommand(sim::kCmndGetParameter)
                              .After(3)
                              .Times(1));
  const auto [table, error] = Doctor({});
  EXPECT_THAT(table, ContainsRegex("contradicted .* \\(reads 3 bytes \\(01 02 03\\)\\)"));
  EXPECT_THAT(error, HasSubstr("contradicted"));
}

TEST_F(DoctorTest, ItsTraceIsMkiiTracesFileOrANewOneHere) {
  EXPECT_THAT(DoctorTracePath(), ::testing::MatchesRegex("mkii-doctor-[0-9]{8}-[0-9]{6}Z\\.trace"));
  setenv("MKII_TRACE", "/tmp/elsewhere.trace", 1);
  EXPECT_EQ(DoctorTracePath(), "/tmp/elsewhere.trace");
  unsetenv("MKII_TRACE");
}

}  // namespace
}  // namespace mkii::cli
