// SPDX-License-Identifier: GPL-3.0-or-later
// mkii gdbserver over debugWIRE on the simulated ATmega328P, as a user runs it: debugWIRE
// switched on over ISP, the power cycle the part needs, a session with avr-gdb, and ISP
// working again afterwards.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/gdbserver/gdbserver_test.h"

namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using mkii::gdb::testing::GdbServer;
using mkii::gdb::testing::Quoted;
using mkii::gdb::testing::ReadAll;

constexpr char kPart[] = "MKII_SIM_DEVICE=ATmega328P";

class DebugWireServer : public GdbServer {
 protected:
  static std::string Elf() { return Firmware("_atmega328p.elf"); }

  // mkii on the test's simulated ATmega328P; its exit status, output in out.
  int Mkii(const std::string& arguments, std::string& out) {
    const std::string file = (dir_ / "mkii.out").string();
    const std::string command = std::string(kPart) + " MKII_SIM_STATE=" + Quoted((dir_ / "chip.state").string()) + " " +
                                Quoted(MKII_BINARY) + " --sim " + arguments + " >" + Quoted(file) + " 2>&1";
    const int raw = std::system(command.c_str());
    out = ReadAll(file);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  // DWEN programmed over ISP by the server, which then waits for the power cycle: given up
  // on, and the power cycled by hand.
  void EnableDebugWire() {
    server_.emplace(MKII_BINARY, dir_, std::vector<std::string>{"--device", "ATmega328P", "--enable-debugwire"},
                    std::vector<std::string>{kPart});
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until && server_->Log().find("Waiting for it") == std::string::npos;) {
      std::this_thread::sleep_for(5ms);
    }
    const std::string waiting = server_->Log();
    EXPECT_EQ(server_->Stop(), 1);
    EXPECT_THAT(server_->Log(),
                AllOf(HasSubstr("DWEN programmed over ISP"), HasSubstr("switch the target's power off and on again"),
                      HasSubstr("gave up waiting for the power cycle")))
        << waiting;
    std::string out;
    EXPECT_EQ(Mkii("power-cycle", out), 0) << out;
  }

  uint16_t StartOverDebugWire(std::vector<std::string> more = {}, std::vector<std::string> environment = {}) {
    std::vector<std::string> arguments = {"--device", "ATmega328P", "--once"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    environment.push_back(kPart);
    return Start(arguments, environment);
  }
};

bool TargetRunsCode() {
  const std::string command =
      std::string(kPart) + " MKII_SIM_STATE= " + Quoted(MKII_BINARY) + " --sim info 2>/dev/null | grep -q 'CPU core'";
  return std::system(command.c_str()) == 0;
}

// From a factory-fresh chip: the server programs DWEN and waits; the power is cycled as its
// second sync arrives (the hand at the bench).
TEST_F(DebugWireServer, LoadBreakContinuePrintNextThenIspWorksAgain) {
  if (!TargetRunsCode()) GTEST_SKIP() << "the simulated target runs no code in this build";
  const std::string gdb =
      Gdb(StartOverDebugWire({"--enable-debugwire"}, {"MKII_SIM_FAULTS=powercycle:0F@1"}),
          {"load", "break Twice", "break firmware.c:21", "continue", "print value", "next", "print doubled", "continue",
           "print watched", "next", "print counter", "continue", "next", "print counter", "monitor info", "detach"},
          Elf());
  EXPECT_THAT(gdb, AllOf(ContainsRegex("Breakpoint 1, Twice \\(value=21 .*\\) at .*firmware.c:13"),
                         HasSubstr("$1 = 21"), HasSubstr("\n14\t  return doubled;"), HasSubstr("$2 = 42"),
                         ContainsRegex("Breakpoint 2, main \\(\\) at .*firmware.c:21"), HasSubstr("$3 = 42"),
                         HasSubstr("$4 = 1"), HasSubstr("$5 = 2"), Not(HasSubstr("Could not insert"))));
  // The second breakpoint is a BREAK in flash, set once: gdb's removals at each stop wait.
  EXPECT_THAT(gdb, HasSubstr("software breakpoints have erased and written flash pages 1 times"));
  EXPECT_EQ(server_->Wait(), 0) << server_->Log();
  EXPECT_THAT(server_->Log(),
              AllOf(HasSubstr("DWEN programmed over ISP"), HasSubstr("Waiting for it"),
                    HasSubstr("the target answers on debugWIRE"), HasSubstr("over debugWIRE"),
                    HasSubstr("is a software breakpoint, a BREAK"), HasSubstr("left debugWIRE: ISP reaches the part")));
  // ISP reaches the chip again, and its flash holds the program, with no BREAK left in it.
  std::string out;
  EXPECT_EQ(Mkii("--device ATmega328P verify " + Quoted(Firmware("_atmega328p.hex")), out), 0) << out;
}

TEST_F(DebugWireServer, WatchpointsOnlyByStepping) {
  if (!TargetRunsCode()) GTEST_SKIP() << "the simulated target runs no code in this build";
  EnableDebugWire();
  const std::string gdb = Gdb(StartOverDebugWire(),
                              {"load", "break firmware.c:21", "continue", "watch watched", "continue", "delete",
                               "set can-use-hw-watchpoints 0", "watch counter", "continue", "detach"},
                              Elf());
  EXPECT_THAT(gdb, AllOf(HasSubstr("Could not insert hardware watchpoint"), HasSubstr("Watchpoint 3: counter"),
                         ContainsRegex("Old value = 0\nNew value = 1")));
  EXPECT_THAT(server_->Log(), HasSubstr("debugWIRE has no data breakpoints: with set can-use-hw-watchpoints 0"));
}

// Fuses need ISP; debugWIRE has no chip erase; monitor debugwire disable gives the reset
// pin back to ISP for good, which a power cycle does not undo.
TEST_F(DebugWireServer, WhatNeedsIspIsRefusedAndDisablingHandsThePinBack) {
  EnableDebugWire();
  const std::string gdb = Gdb(StartOverDebugWire(), {"set {char}0x820001=0xd9", "monitor fuses", "monitor erase",
                                                     "monitor help", "monitor debugwire disable"});
  EXPECT_THAT(gdb, AllOf(HasSubstr("Cannot access memory at address 0x820001"),
                         HasSubstr("the fuses and lock byte are read and written over ISP"),
                         HasSubstr("debugWIRE has no chip erase"), HasSubstr("debugwire disable   leave debugWIRE"),
                         HasSubstr("debugWIRE disabled: DWEN is unprogrammed")));
  EXPECT_EQ(server_->Wait(), 0) << server_->Log();
  std::string out;
  EXPECT_EQ(Mkii("power-cycle", out), 0) << out;
  EXPECT_EQ(Mkii("--device ATmega328P fuses", out), 0) << out;
  EXPECT_THAT(out, ContainsRegex("DWEN +1 +debugWIRE disabled"));
}

TEST_F(DebugWireServer, StartingIsRefusedWithTheReason) {
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char* says;
  } cases[] = {
      {{"--device", "ATmega328P"},
       1,
       "debugWIRE is off on the ATmega328P (DWEN unprogrammed): start the server "
       "with --enable-debugwire"},
      {{"--device", "ATmega128", "--enable-debugwire"}, 2, "--enable-debugwire is for parts that have debugWIRE"},
      {{"--device", "ATmega328P", "-B", "100"}, 2, "over debugWIRE the speed follows the target's own clock"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("--once");
    server_.emplace(MKII_BINARY, dir_, arguments, std::vector<std::string>{kPart});
    EXPECT_EQ(server_->Wait(), c.status) << server_->Log();
    EXPECT_THAT(server_->Log(), HasSubstr(c.says));
  }
  // Lock bits set: with DWEN programmed the part would answer neither ISP nor debugWIRE.
  std::string out;
  ASSERT_EQ(Mkii("--device ATmega328P --allow-lockout lock write 0xFC", out), 0) << out;
  server_.emplace(MKII_BINARY, dir_, std::vector<std::string>{"--device", "ATmega328P", "--enable-debugwire"},
                  std::vector<std::string>{kPart});
  EXPECT_EQ(server_->Wait(), 1);
  EXPECT_THAT(server_->Log(), HasSubstr("refusing to program DWEN: the lock byte is 0xFC"));
  EXPECT_EQ(Mkii("--device ATmega328P fuses", out), 0) << out;
  EXPECT_THAT(out, ContainsRegex("DWEN +1 "));
}

}  // namespace
