// SPDX-License-Identifier: GPL-3.0-or-later
// The target's power cycled at odd moments of the ISP steps that switch debugWIRE on and
// off: the server looks at the chip again and says what it holds and what to do.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/gdbserver/gdbserver_test.h"

namespace {

using mkii::gdb::testing::GdbServer;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPart[] = "MKII_SIM_DEVICE=ATmega328P";

class PowerCycledIsp : public GdbServer {
 protected:
  int Mkii(const std::string& arguments, std::string& out) { return MkiiOnTheChip(kPart, arguments, out); }
  void Fresh() {
    server_.reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
};

// The ISP packets (0x2F) of the server's DWEN change, counted from the first: the 20th is the
// fuse write, the 21st on read it back. The power goes as one of them arrives.
TEST_F(PowerCycledIsp, EnablingSaysWhetherDwenWasWritten) {
  const struct {
    const char* fault;
    int status;
    const char* says;
  } cases[] = {
      {"powercycle:2F@19", 1, "DWEN is still unprogrammed: the write did not happen"},
      {"powercycle:2F@20", 0,
       "DWEN was written, and the target's power was cycled since: the target answers on "
       "debugWIRE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Fresh();
    const std::vector<std::string> arguments = {"--device", "ATmega328P", "--enable-debugwire", "--once"};
    const std::vector<std::string> environment = {kPart, std::string("MKII_SIM_FAULTS=") + c.fault};
    if (c.status == 0) {
      Gdb(Start(arguments, environment), {"detach"});
    } else {
      server_.emplace(MKII_BINARY, dir_, arguments, environment);
    }
    EXPECT_EQ(server_->Wait(), c.status) << server_->Log();
    EXPECT_THAT(server_->Log(), AllOf(HasSubstr(c.says), Not(HasSubstr("answers neither"))));
  }
}

TEST_F(PowerCycledIsp, DisablingSaysWhatDwenHoldsAndWhatToDo) {
  const struct {
    const char* fault;
    const char* says;
    bool dwenProgrammed;
  } cases[] = {
      // Before the write: DWEN stays, and debugWIRE has the pin again from the power-up.
      {"powercycle:2F@3", "DWEN is still programmed, and the target's power was cycled", true},
      // At the read-back: the write was carried out.
      {"powercycle:2F@10", "DWEN reads unprogrammed now: the write was carried out", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Fresh();
    Gdb(Start({"--device", "ATmega328P", "--enable-debugwire", "--once"}, {kPart, "MKII_SIM_FAULTS=powercycle:0F@1"}),
        {"detach"});
    ASSERT_EQ(server_->Wait(), 0) << server_->Log();
    std::string out;
    ASSERT_EQ(Mkii("power-cycle", out), 0) << out;
    const std::string gdb =
        Gdb(Start({"--device", "ATmega328P", "--once"}, {kPart, std::string("MKII_SIM_FAULTS=") + c.fault}),
            {"monitor debugwire disable"});
    EXPECT_THAT(gdb, HasSubstr(c.says));
    EXPECT_EQ(server_->Wait(), 0) << server_->Log();
    EXPECT_THAT(server_->Log(), AllOf(HasSubstr(c.says), Not(HasSubstr("debugWIRE is off"))));
    // What the message says to do works: ISP reaches the part until its next power cycle.
    if (c.dwenProgrammed) {
      EXPECT_THAT(gdb, HasSubstr("fuses set DWEN=1"));
      EXPECT_EQ(Mkii("--device ATmega328P fuses set DWEN=1", out), 0) << out;
    }
    ASSERT_EQ(Mkii("power-cycle", out), 0) << out;
    EXPECT_EQ(Mkii("--device ATmega328P fuses", out), 0) << out;
    EXPECT_THAT(out, ::testing::ContainsRegex("DWEN +1 "));
  }
}

}  // namespace
