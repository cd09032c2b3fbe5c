// SPDX-License-Identifier: GPL-3.0-or-later
// A failure in the middle of programming, on the simulated emulator: the error names the page
// that failed and says what the chip now holds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "programming/cli_error.h"
#include "sim/emulator/bench.h"
#include "sim/emulator/protocol_codes.h"
#include "tools/mkii/host_reports.h"
#include "tools/mkii/operations.h"

namespace mkii::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ProgramFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MKII_USB", "sim", 1);
    unsetenv("MKII_SIM_STATE");
    unsetenv("MKII_SIM_DEVICE");
    sim::Bench::Instance().Reset();
  }
  void TearDown() override { sim::Bench::Instance().Reset(); }

  // Programs 16 flash pages of the ATmega128 (256 bytes each); the error's text.
  std::string ProgramFailureText() {
    MemoryImage image;
    image.Place(0, std::vector<uint8_t>(16 * 256, 0x12));
    ProgramPlan plan;
    plan.flash = ProgramPlan::File{image, "image.hex"};
    HostReports reports;
    Output output(stderr, {.json = false, .quiet = true});
    ProgrammingSession session({});
    try {
      ProgramTarget({session, output, reports}, plan);
    } catch (const CliError& error) {
      return error.what();
    }
    return "no failure";
  }

  // Writes the fuses (or with lock, the lock byte) through the session; the error's text.
  std::string WriteFailureText(bool lock) {
    HostReports reports;
    Output output(stderr, {.json = false, .quiet = true});
    ProgrammingSession session({});
    try {
      if (lock) {
        WriteLock({session, output, reports}, 0xEF);
      } else {
        WriteFuses({session, output, reports}, {0xE1, 0x19, 0xFD});
      }
    } catch (const CliError& error) {
      return error.what();
    }
    return "no failure";
  }
};

TEST_F(ProgramFailure, NamesTheFailingPageAndWhatWasWritten) {
  sim::Bench::Instance().Emulator().AddFaultRule(
      sim::FaultRule::RespondWith(sim::kRspFailed).OnCommand(sim::kCmndWriteMemory).After(5));
  const std::string text = ProgramFailureText();
  EXPECT_THAT(text, HasSubstr("programming flash page 5 (0x00500) failed"));
  EXPECT_THAT(text, HasSubstr("flash partly programmed: pages 0-4 written, the rest erased"));
  EXPECT_THAT(text, Not(HasSubstr("may have been written")));
}

// A write whose reply is lost may have been carried out: the message must not say it was not.
TEST_F(ProgramFailure, ALostReplyToAPageWriteMayHaveWrittenThePage) {
  sim::Bench::Instance().Emulator().AddFaultRule(sim::FaultRule::DropReply().OnCommand(sim::kCmndWriteMemory).After(5));
  const std::string text = ProgramFailureText();
  EXPECT_THAT(text, HasSubstr("programming flash page 5 (0x00500) failed"));
  EXPECT_THAT(text, HasSubstr("pages 0-4 written, page 5 may have been written, the rest erased"));
  EXPECT_THAT(text, HasSubstr("mkii verify"));
}

TEST_F(ProgramFailure, ALostReplyToAFuseOrLockWriteMayHaveWrittenIt) {
  for (const bool lock : {false, true}) {
    sim::Bench::Instance().Reset();
    sim::Bench::Instance().Emulator().AddFaultRule(sim::FaultRule::DropReply().OnCommand(sim::kCmndWriteMemory));
    const std::string text = WriteFailureText(lock);
    EXPECT_THAT(text, HasSubstr(lock ? "the lock byte may have been written" : "the fuses may have been written"));
    EXPECT_THAT(text, HasSubstr(lock ? "mkii lock read" : "mkii fuses read"));
  }
}

}  // namespace
}  // namespace mkii::cli

namespace mkii::cli {
namespace {

// Answered as done but not carried out: the read-back differs, and the message says what
// the chip holds now, decoded.
TEST_F(ProgramFailure, AWriteThatReadsBackOtherwiseSaysWhatTheChipHolds) {
  for (const bool lock : {false, true}) {
    sim::Bench::Instance().Reset();
    sim::Bench::Instance().Emulator().AddFaultRule(
        sim::FaultRule::RespondWith(sim::kRspOk).OnCommand(sim::kCmndWriteMemory));
    const std::string text = WriteFailureText(lock);
    EXPECT_THAT(text, HasSubstr(lock ? "the lock byte did not take the new value: it is 0xFF, expected 0xEF; it now "
                                       "holds LB 11 (Mode 1: No memory lock features enabled)"
                                     : "the fuses did not take the new values: the high fuse is 0x99, expected 0x19; "
                                       "the high fuse now holds OCDEN 1 (on-chip debugging disabled), JTAGEN 0"));
  }
}

}  // namespace
}  // namespace mkii::cli
