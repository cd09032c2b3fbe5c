// SPDX-License-Identifier: GPL-3.0-or-later
// mkii gdbserver over debugWIRE on the simulated ATmega328P, as a user runs it: debugWIRE
// switched on over ISP, the power cycle the part needs, a session with avr-gdb, and ISP
// working again afterwards.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/gdbserver/gdbserver_test.h"
#include "tools/gdbserver/rsp_packet.h"

namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using mkii::gdb::testing::Client;
using mkii::gdb::testing::GdbServer;
using mkii::gdb::testing::Quoted;
using mkii::gdb::testing::ReadAll;

constexpr char kPart[] = "MKII_SIM_DEVICE=ATmega328P";

class DebugWireServer : public GdbServer {
 protected:
  static std::string Elf() { return Firmware("_atmega328p.elf"); }

  // mkii on the test's simulated ATmega328P; its exit status, output in out.
  int Mkii(const std::string& arguments, std::string& out) { return MkiiOnTheChip(kPart, arguments, out); }

  // The server's exit status once its log shows it waiting for the power cycle (then stopped,
  // giving up) or once it ended by itself.
  int StopOnceWaitingForThePowerCycle() {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until && server_->Log().find("Waiting for it") == std::string::npos;) {
      siginfo_t ended{};
      if (waitid(P_PID, server_->Pid(), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0) break;
      std::this_thread::sleep_for(5ms);
    }
    return server_->Stop();
  }

  // DWEN programmed over ISP by the server, which then waits for the power cycle: given up
  // on, and the power cycled by hand.
  void EnableDebugWire() {
    server_.emplace(MKII_BINARY, dir_, std::vector<std::string>{"--device", "ATmega328P", "--enable-debugwire"},
                    std::vector<std::string>{kPart});
    EXPECT_EQ(StopOnceWaitingForThePowerCycle(), 1);
    const std::string waiting = server_->Log();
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

// The set-breakpoint commands (0x11) the host wrote, as the protocol trace shows them: the
// breakpoint number of each (0: a BREAK in flash).
std::vector<int> BreakpointNumbersSet(const std::string& trace) {
  std::vector<int> numbers;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) continue;  // the trace's notes
    std::istringstream fields(line);
    std::string time, direction, status, count, hex;
    fields >> time >> direction >> status >> count >> hex;
    // A frame: 0x1B, sequence (2), size (4), token 0x0E, then the body.
    if (direction == ">" && hex.size() >= 22 && hex.substr(0, 2) == "1b" && hex.substr(16, 2) == "11") {
      numbers.push_back(std::stoi(hex.substr(20, 2), nullptr, 16));
    }
  }
  return numbers;
}

bool TargetRunsCode() {
  const std::string command =
      std::string(kPart) + " MKII_SIM_STATE= " + Quoted(MKII_BINARY) + " --sim info 2>/dev/null | grep -q 'CPU core'";
  return std::system(command.c_str()) == 0;
}

// From a factory-fresh chip: the server programs DWEN and waits; the power is cycled as its
// second sync arrives (the hand at the bench).
TEST_F(DebugWireServer, LoadBreakContinuePrintNextThenIspWorksAgain) {
  if (!TargetRunsCode()) GTEST_SKIP() << "the simulated target runs no code in this build";
  const std::string trace = (dir_ / "trace").string();
  const std::string gdb =
      Gdb(StartOverDebugWire({"--enable-debugwire"}, {"MKII_SIM_FAULTS=powercycle:0F@1", "MKII_TRACE=" + trace}),
          {"load", "break Twice", "break firmware.c:21", "continue", "print value", "next", "print doubled", "continue",
           "print watched", "next", "print counter", "continue", "next", "print counter", "monitor info", "detach"},
          Elf());
  EXPECT_THAT(gdb, AllOf(ContainsRegex("Breakpoint 1, Twice \\(value=21 .*\\) at .*firmware.c:13"),
                         HasSubstr("$1 = 21"), HasSubstr("\n14\t  return doubled;"), HasSubstr("$2 = 42"),
                         ContainsRegex("Breakpoint 2, main \\(\\) at .*firmware.c:21"), HasSubstr("$3 = 42"),
                         HasSubstr("$4 = 1"), HasSubstr("$5 = 2"), Not(HasSubstr("Could not insert")),
                         Not(HasSubstr("Load failed")), Not(HasSubstr("Error finishing flash operation"))));
  // Both breakpoints are BREAKs in flash, each set once: gdb's removals at each stop wait.
  EXPECT_THAT(gdb, HasSubstr("software breakpoints have erased and written flash pages 2 times"));
  EXPECT_EQ(server_->Wait(), 0) << server_->Log();
  // debugWIRE has no comparator for the debugger: no numbered breakpoint is ever asked for.
  EXPECT_THAT(BreakpointNumbersSet(ReadAll(trace)), ::testing::ElementsAre(0, 0));
  EXPECT_THAT(server_->Log(),
              AllOf(HasSubstr("DWEN programmed over ISP"), HasSubstr("Waiting for it"),
                    HasSubstr("the target answers on debugWIRE"), HasSubstr("over debugWIRE"),
                    HasSubstr("is a software breakpoint, a BREAK"), HasSubstr("left debugWIRE: ISP reaches the part")));
  // ISP reaches the chip again, and its flash holds the program, with no BREAK left in it.
  std::string out;
  EXPECT_EQ(Mkii("--device ATmega328P verify " + Quoted(Firmware("_atmega328p.hex")), out), 0) << out;
}

// A load writes only the pages that change: the same program again rewrites none.
TEST_F(DebugWireServer, LoadingTheSameProgramAgainRewritesNoPage) {
  EnableDebugWire();
  const std::string gdb = Gdb(StartOverDebugWire(), {"load", "load", "compare-sections", "detach"}, Elf());
  EXPECT_THAT(gdb, AllOf(Not(HasSubstr("Load failed")), Not(HasSubstr("MIS-MATCHED"))));
  EXPECT_EQ(server_->Wait(), 0) << server_->Log();
  EXPECT_THAT(server_->Log(), AllOf(HasSubstr("load: 3 of 3 flash pages changed and were written"),
                                    HasSubstr("load: 0 of 3 flash pages changed and were written")));
}

// A server that does not serve the chip leaves debugWIRE: ISP reaches the part. DWEN stays
// programmed, so the next start asks for the power cycle, not for --enable-debugwire.
TEST_F(DebugWireServer, ARefusedPartLeavesDebugWireAndTheNextStartAsksForThePowerCycle) {
  EnableDebugWire();
  server_.emplace(MKII_BINARY, dir_, std::vector<std::string>{"--device", "ATmega168", "--once"},
                  std::vector<std::string>{kPart});
  EXPECT_EQ(server_->Wait(), 1);
  EXPECT_THAT(server_->Log(), HasSubstr("--device ATmega168 (signature 1E 94 06) but the chip is ATmega328P"));
  std::string out;
  EXPECT_EQ(Mkii("--device ATmega328P fuses", out), 0) << out;
  EXPECT_THAT(out, ContainsRegex("DWEN +0 "));

  server_.emplace(MKII_BINARY, dir_, std::vector<std::string>{"--device", "ATmega328P", "--once"},
                  std::vector<std::string>{kPart});
  EXPECT_EQ(StopOnceWaitingForThePowerCycle(), 1);
  EXPECT_THAT(server_->Log(),
              AllOf(HasSubstr("switch the target's power off and on again"), Not(HasSubstr("debugWIRE is off"))));
}

// A fuse write the emulator refuses leaves DWEN as it was: the read-back says so, and the
// server does not wait for a power cycle that cannot help.
TEST_F(DebugWireServer, ARefusedDwenWriteIsNotTakenForDone) {
  // The ISP packets before it: programming enable, signature, fuses, lock, leave (twice).
  server_.emplace(MKII_BINARY, dir_, std::vector<std::string>{"--device", "ATmega328P", "--enable-debugwire", "--once"},
                  std::vector<std::string>{kPart, "MKII_SIM_FAULTS=reply:2F=A0@19"});
  EXPECT_EQ(StopOnceWaitingForThePowerCycle(), 1);
  EXPECT_THAT(server_->Log(), AllOf(HasSubstr("writing the high fuse 0x99: it reads back 0xD9"),
                                    Not(HasSubstr("DWEN programmed")), Not(HasSubstr("Waiting for it"))));
  std::string out;
  EXPECT_EQ(Mkii("--device ATmega328P fuses", out), 0) << out;
  EXPECT_THAT(out, ContainsRegex("DWEN +1 "));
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

// gdb's set breakpoint always-inserted on: a load rewrites pages with breakpoints set in
// them. The emulator puts the instruction it saved back as it clears a BREAK; the server
// lifts the BREAKs in a page before writing it, so the new program survives their removal.
TEST_F(DebugWireServer, BreakpointsKeptInsertedThroughALoadLeaveTheNewProgram) {
  EnableDebugWire();
  const auto load = [](Client& client, char first) {
    std::string page;
    for (int i = 0; i < 128; ++i) page.push_back(static_cast<char>(first + i % 26));
    for (const std::string& packet :
         {std::string("vFlashErase:0,80"), "vFlashWrite:0:" + page, std::string("vFlashDone")})
      EXPECT_EQ(client.Ask(packet), "OK") << packet;
    return mkii::gdb::ToHex(std::string_view(page));
  };
  {
    Client client(StartOverDebugWire());
    ASSERT_TRUE(client.Connected());
    load(client, 'A');
    // The first takes the one hardware breakpoint; the second is a BREAK in the page.
    for (const char* insert : {"Z0,0,2", "Z0,10,2"}) EXPECT_EQ(client.Ask(insert), "OK") << insert;
    const std::string second = load(client, 'a');
    for (const char* remove : {"z0,10,2", "z0,0,2"}) EXPECT_EQ(client.Ask(remove), "OK") << remove;
    EXPECT_EQ(client.Ask("m0,80"), second);
    EXPECT_EQ(client.Ask("D"), "OK");
  }
  EXPECT_EQ(server_->Wait(), 0) << server_->Log();
  std::string out;
  ASSERT_EQ(Mkii("power-cycle", out), 0) << out;  // the server handed the reset pin to ISP
  Client again(StartOverDebugWire());
  ASSERT_TRUE(again.Connected());
  std::string page;
  for (int i = 0; i < 128; ++i) page.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(again.Ask("m0,80"), mkii::gdb::ToHex(std::string_view(page))) << server_->Log();
}

// A program built with its production fuses (DWEN unprogrammed, the fuses unread): the load
// writes flash and EEPROM, leaves the fuses and says why on gdb's console; compare-sections
// finds the fuses unreadable, not malformed.
TEST_F(DebugWireServer, AProgramWithProductionFusesLoadsAllButTheFuses) {
  EnableDebugWire();
  const std::string gdb = Gdb(StartOverDebugWire(), {"load", "compare-sections", "monitor info", "detach"},
                              Firmware("_atmega328p_production.elf"));
  EXPECT_THAT(gdb, AllOf(HasSubstr("Loading section .fuse"), Not(HasSubstr("Load failed")),
                         ContainsRegex("Section .text, range .*: matched"),
                         ContainsRegex("Section .eeprom, range .*: matched"), Not(HasSubstr("Invalid hex digit")),
                         HasSubstr("load: the program's fuses (low fuse 0x62, high fuse 0xD9, extended fuse 0xFF) "
                                   "were left unwritten, the rest is loaded (they leave DWEN unprogrammed, which "
                                   "ends debugWIRE): the fuses and lock byte are read and written over ISP")))
      << gdb;
}

// Over debugWIRE every exchange crosses the one wire at the target's clock / 128: a step's
// program counter comes with its break event, and nothing reads it again.
TEST_F(DebugWireServer, AStepTakesItsProgramCounterFromItsBreakEvent) {
  if (!TargetRunsCode()) GTEST_SKIP() << "the simulated target runs no code in this build";
  EnableDebugWire();
  const std::string trace = (dir_ / "trace.txt").string();
  mkii::gdb::testing::Client client(StartOverDebugWire({}, {"MKII_TRACE=" + trace}));
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Ask("QStartNoAckMode"), "OK");
  const std::optional<std::string> before = client.Ask("p22");
  std::ofstream(trace, std::ios::trunc).close();  // the server appends: what follows the step
  const std::optional<std::string> stop = client.Ask("s");
  ASSERT_TRUE(stop);
  EXPECT_THAT(*stop, StartsWith("T05"));
  const std::optional<std::string> pc = client.Ask("p22");
  ASSERT_TRUE(pc);
  EXPECT_NE(pc, before);
  EXPECT_THAT(*stop, HasSubstr("22:" + *pc + ";"));
  // Commands to the emulator: "> status count 1b SEQ(2) SIZE(4) 0e BODY": no read of the
  // program counter (0x07) among them.
  std::istringstream lines(ReadAll(trace));
  int steps = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string time, direction, status, count, hex;
    if (!(fields >> time >> direction >> status >> count >> hex) || direction != ">" || hex.size() < 18) continue;
    const std::string code = hex.substr(16, 2);
    EXPECT_NE(code, "07") << line;
    steps += code == "09";
  }
  EXPECT_EQ(steps, 1);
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
