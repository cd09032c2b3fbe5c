// SPDX-License-Identifier: GPL-3.0-or-later
// mkii gdbserver as a user runs it, on the simulated emulator: avr-gdb in batch mode as the
// client for what gdb does, and a bare protocol client for what gdb never sends (bad
// packets, a second client, a client that vanishes while the target runs).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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
using mkii::gdb::testing::ServerProcess;

TEST_F(GdbServer, LoadProgramsTheFlashWhichTheChipKeeps) {
  const std::string gdb = Gdb(Start(), {"load", "compare-sections", "x/4xb 0x810000", "detach"});
  EXPECT_THAT(gdb, AllOf(ContainsRegex("Section .text, range 0x0 -- 0x[0-9a-f]+: matched"),
                         ContainsRegex("Section .data, range .*: matched"),
                         ContainsRegex("Section .eeprom, range 0x810000 -- 0x810004: matched"),
                         HasSubstr("0x810000 <settings>:\t0x11\t0x22\t0x33\t0x44"), Not(HasSubstr("MIS-MATCHED"))));
  EXPECT_EQ(server_->Wait(), 0) << server_->Log();
  // The simulated chip holds the image after the server has gone: mkii verifies it.
  const std::string verify = "MKII_SIM_STATE=" + Quoted((dir_ / "chip.state").string()) + " " + Quoted(MKII_BINARY) +
                             " --sim verify " + Quoted(Firmware(".hex")) + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0);
}

TEST_F(GdbServer, RegistersMemoryAndMonitorCommands) {
  const std::string gdb =
      Gdb(Start(), {"load", "info registers", "stepi", "print $pc", "set var watched = 7", "print watched",
                    "set var counter = 0x1234", "x/16xb &counter", "set var settings[1] = 0x5a", "x/4xb 0x810000",
                    "set $r24 = 0xa5", "print/x $r24", "monitor info", "monitor fuses", "monitor reset",
                    "maint flush register-cache", "print $pc", "monitor bogus", "detach"});
  EXPECT_THAT(gdb, AllOf(ContainsRegex("SREG +0x"), ContainsRegex("SP +0x"), ContainsRegex("PC2 +0x0 ")));
  // A step leaves address 0; avr-gdb's pc shows the word address and the byte address.
  EXPECT_THAT(gdb, ContainsRegex("[$]1 = [(]void [(][*][)][(][)][)] 0x[1-9a-f][0-9a-f]* <"));
  EXPECT_THAT(gdb, AllOf(HasSubstr("$2 = 7 '\\a'"), ContainsRegex("<counter>:\t0x34\t0x12"),
                         HasSubstr("0x810000 <settings>:\t0x11\t0x5a\t0x33\t0x44"), HasSubstr("$3 = 0xa5")));
  EXPECT_THAT(gdb, AllOf(HasSubstr("part ATmega128, signature 1E 97 02"), ContainsRegex("pc 0x[1-9a-f]"),
                         HasSubstr("fuse bytes (low, high, extended): E1 19 FD (the target was reset to read them)"),
                         HasSubstr("target reset"), HasSubstr("$4 = (void (*)()) 0x0 <__vectors>"),
                         HasSubstr("unknown monitor command \"bogus\""), HasSubstr("detached")));
}

// The ATmega64 takes software breakpoints: program breakpoints beyond the four slots, and
// two watchpoints whatever the program breakpoints hold.
TEST_F(GdbServer, TwoWatchpointsWithAnyNumberOfBreakpointsWhereThePartTakesSoftwareBreakpoints) {
  const uint16_t port = Start({}, {"MKII_SIM_DEVICE=ATmega64"});
  const std::string first = Gdb(
      port, {"load", "break main", "break Twice", "break firmware.c:19", "break firmware.c:21", "break firmware.c:22",
             "watch watched", "rwatch counter", "stepi", "print $pc", "awatch banner[1]", "stepi"});
  // A third watchpoint is one too many; which one gdb names depends on its order of insertion.
  const std::size_t third = first.find("watchpoint 8: banner[1]");
  ASSERT_NE(third, std::string::npos) << first;
  EXPECT_THAT(first.substr(0, third),
              AllOf(HasSubstr("Breakpoint 5 at 0x"), HasSubstr("Hardware watchpoint 6: watched"),
                    HasSubstr("Hardware read watchpoint 7: counter"), HasSubstr("$1 = (void (*)()) 0x"),
                    Not(HasSubstr("insert"))));
  EXPECT_THAT(first.substr(third), AllOf(HasSubstr("Could not insert hardware watchpoint"),
                                         Not(ContainsRegex("insert (hardware )?breakpoint [0-9]"))));
  // The client that left took its watchpoints along: the next one gets both again.
  const std::string second = Gdb(port, {"watch watched", "awatch counter", "stepi", "print $pc", "detach"});
  EXPECT_THAT(second, AllOf(Not(HasSubstr("Could not insert")), HasSubstr("$1 = (void (*)()) 0x")));
}

// The ATmega128's debug unit takes no BREAK: the four slots are all there is.
TEST_F(GdbServer, TheFifthBreakpointOnAnAtmega128IsRefused) {
  const std::string gdb = Gdb(Start(), {"load", "break main", "break Twice", "break firmware.c:19",
                                        "break firmware.c:21", "break firmware.c:22", "stepi", "detach"});
  EXPECT_THAT(gdb, HasSubstr("Cannot insert hardware breakpoint 5."));
  EXPECT_THAT(gdb, Not(ContainsRegex("insert (hardware )?breakpoint [1-4]")));
  EXPECT_THAT(server_->Log(), HasSubstr("the ATmega128 takes no software breakpoints"));
}

// The simulated target runs the program where simavr's CPU core is built in.
bool TargetRunsCode() {
  const std::string command = "MKII_SIM_STATE= " + Quoted(MKII_BINARY) + " --sim info 2>/dev/null | grep -q 'CPU core'";
  return std::system(command.c_str()) == 0;
}

TEST_F(GdbServer, RunsToMainStepsFinishesAndWatchesAVariable) {
  if (!TargetRunsCode()) GTEST_SKIP() << "the simulated target runs no code in this build";
  const std::string gdb = Gdb(Start(), {"load", "break main", "continue", "step", "print value", "next",
                                        "print doubled", "finish", "next", "next", "print watched", "watch watched",
                                        "continue", "print counter", "delete", "info registers pc", "detach"});
  EXPECT_THAT(gdb,
              AllOf(ContainsRegex("Breakpoint 1, main \\(\\) at .*firmware.c:18"),
                    ContainsRegex("Twice \\(value=21 .*\\) at .*firmware.c:13"), HasSubstr("$1 = 21"),
                    HasSubstr("\n14\t  return doubled;"), HasSubstr("$2 = 42"), HasSubstr("Value returned is $3 = 42"),
                    HasSubstr("\n21\t    ++counter;"), HasSubstr("$4 = 42")));
  // The watchpoint stops the loop right after the store, as gdb shows it.
  EXPECT_THAT(gdb, AllOf(HasSubstr("Hardware watchpoint 2: watched\n\nOld value = 42 '*'\nNew value = 43 '+'"),
                         HasSubstr("$5 = 1000"), ContainsRegex("pc +0x[0-9a-f]+ +0x[0-9a-f]+ <main\\+"),
                         HasSubstr("detached")));
}

// After a failed call the server connects the agent again, which frees every breakpoint:
// one set again at the same address must reach the new connection, and stop the run there.
TEST_F(GdbServer, AReconnectSetsBreakpointsAnew) {
  if (!TargetRunsCode()) GTEST_SKIP() << "the simulated target runs no code in this build";
  Gdb(Start(), {"load", "detach"});  // the chip keeps the program in its state file
  server_.reset();
  const std::string main = AddressOf("main");

  // Before it listens the server reads memory six times: the emulator is unplugged and
  // plugged back in at the first read after that, so the server connects again.
  server_.emplace(MKII_BINARY, dir_, std::vector<std::string>{"--once"},
                  std::vector<std::string>{"MKII_SIM_FAULTS=unplug:05@6,replug:05@6"});
  const std::optional<uint16_t> port = server_->Port();
  ASSERT_TRUE(port) << server_->Log();
  Client client(*port);
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Ask("Z0," + main + ",2"), "OK");
  EXPECT_THAT(client.Ask("m100,1"), testing::Optional(StartsWith("E"))) << server_->Log();
  EXPECT_EQ(client.Ask("Z0," + main + ",2"), "OK");  // on the new connection
  EXPECT_THAT(client.Ask("c"), testing::Optional(StartsWith("T05"))) << server_->Log();
  const uint32_t pc = static_cast<uint32_t>(std::stoul(main, nullptr, 16));
  char expected[9];
  std::snprintf(expected, sizeof expected, "%02x%02x%02x%02x", pc & 0xFF, pc >> 8 & 0xFF, pc >> 16 & 0xFF, pc >> 24);
  EXPECT_EQ(client.Ask("p22"), std::string(expected));  // the program counter, stopped at main
  EXPECT_THAT(server_->Log(), testing::HasSubstr("connecting again"));
}

// A range step (vCont;r) steps while the program counter stays in the range: it stops where
// the counter leaves it, at a program breakpoint inside it, or at Ctrl-C.
TEST_F(GdbServer, RangeStepsEndOutsideTheRangeAtABreakpointOrAtAnInterrupt) {
  if (!TargetRunsCode()) GTEST_SKIP() << "the simulated target runs no code in this build";
  Gdb(Start(), {"load", "detach"});  // the chip keeps the program in its state file
  server_.reset();
  const std::string main = AddressOf("main");
  const uint32_t mainAt = static_cast<uint32_t>(std::stoul(main, nullptr, 16));
  const auto pcText = [](uint32_t pc) {
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", pc & 0xFF, pc >> 8 & 0xFF, pc >> 16 & 0xFF, pc >> 24);
    return std::string(text);
  };
  Client client(Start());
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Ask("QStartNoAckMode"), "OK");
  EXPECT_THAT(client.Ask("vCont?"), testing::Optional(HasSubstr(";r")));

  // Through the start-up code, the whole flash in range: the breakpoint at main ends it.
  EXPECT_EQ(client.Ask("Z0," + main + ",2"), "OK");
  EXPECT_THAT(client.Ask("vCont;r0,20000:1;c"), testing::Optional(AllOf(StartsWith("T05"), HasSubstr("swbreak"))));
  EXPECT_EQ(client.Ask("p22"), pcText(mainAt));
  EXPECT_EQ(client.Ask("z0," + main + ",2"), "OK");

  // One instruction's range: one step, as s takes it.
  const std::optional<std::string> one = client.Ask("vCont;r" + main + "," + main);
  ASSERT_TRUE(one);
  EXPECT_THAT(*one, AllOf(StartsWith("T05"), Not(HasSubstr("break"))));
  const std::string stepped = client.Ask("p22").value_or("");
  EXPECT_NE(stepped, pcText(mainAt));
  EXPECT_EQ(client.Ask("P22=" + pcText(mainAt)), "OK");
  EXPECT_THAT(client.Ask("s"), testing::Optional(StartsWith("T05")));
  EXPECT_EQ(client.Ask("p22"), stepped);

  // The program loops for ever within the whole flash: only Ctrl-C ends the range step.
  EXPECT_TRUE(client.Send("vCont;r0,20000"));
  EXPECT_TRUE(client.Send("m800000,1"));  // held while it steps
  EXPECT_EQ(client.Next(300ms), std::nullopt);
  EXPECT_TRUE(client.SendRaw("\x03"));
  EXPECT_THAT(client.Next(), testing::Optional(StartsWith("T02")));
  EXPECT_THAT(client.Next(), testing::Optional(testing::MatchesRegex("[0-9a-f]{2}")));
  EXPECT_EQ(client.Ask("vCont;r10,8"), "E01");  // an end before the start
}

TEST_F(GdbServer, BadPacketsAreRefusedAndTheServerGoesOn) {
  Client client(Start());
  ASSERT_TRUE(client.Connected());
  EXPECT_TRUE(client.SendRaw("$g#00"));
  EXPECT_EQ(client.Next(), "-");
  EXPECT_TRUE(client.SendRaw("$" + std::string(100000, 'm') + "#00"));
  EXPECT_EQ(client.Next(), "-");
  const struct {
    const char* packet;
    const char* reply;
  } cases[] = {
      {"mzz,4", "E01"},
      {"m800000", "E01"},
      {"m7ffffff0,100", "E01"},
      {"M800100,2:1", "E01"},
      {"X800100,4:ab", "E01"},
      {"G00", "E01"},
      {"p99", "E01"},
      {"Z9,0,2", "E01"},
      {"Z2,100,1", "E.a watchpoint needs a data address"},
      {"qRcmd,zz", "E01"},
      {"vCont;x", "E01"},
      {"bogus", ""},
      {"M0,2:0000", "E.flash is written by load"},
      {"m800000,2", "0000"},
      {"qAttached", "1"},
  };
  for (const auto& bad : cases) EXPECT_EQ(client.Ask(bad.packet), bad.reply) << bad.packet;
}

// -B sets the debug clock the agent's Connect writes (parameter 0x07 in the trace); above a
// quarter of the factory part's 1 MHz every debug request fails, as on a board.
TEST_F(GdbServer, TheDebugClockOptionSetsTheClockConnectWrites) {
  struct Case {
    std::vector<std::string> arguments;
    const char* clockWrite;  // body bytes of the set parameter command, in the frame's hex
    bool debugWorks;
  };
  const Case cases[] = {
      {{}, "0e020716", true},             // chosen from the fuses: 243 kHz
      {{"-B", "100"}, "0e020736", true},  // 99 kHz
      {{"-B", "2000"}, "0e020703", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clockWrite);
    const std::string trace = (dir_ / "trace.txt").string();
    std::filesystem::remove(trace);
    std::vector<std::string> arguments = {"--once"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    server_.emplace(MKII_BINARY, dir_, arguments, std::vector<std::string>{"MKII_TRACE=" + trace});
    const std::optional<uint16_t> port = server_->Port();
    ASSERT_TRUE(port) << server_->Log();
    EXPECT_THAT(ReadAll(trace), HasSubstr(c.clockWrite));
    Client client(*port);
    ASSERT_TRUE(client.Connected());
    const auto reply = client.Ask("m800100,2");
    EXPECT_EQ(reply.has_value() && reply->starts_with("E"), !c.debugWorks) << reply.value_or("no reply");
    client.Close();
    server_.reset();
  }
}

TEST_F(GdbServer, TheInterruptByteStopsARunningTargetAndHeldPacketsFollow) {
  Client client(Start());
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Ask("QStartNoAckMode"), "OK");
  EXPECT_TRUE(client.Send("vCont;c"));
  EXPECT_TRUE(client.Send("m800000,1"));  // held while the target runs
  EXPECT_EQ(client.Next(300ms), std::nullopt);
  EXPECT_TRUE(client.SendRaw("\x03"));
  const std::optional<std::string> stop = client.Next();
  ASSERT_TRUE(stop);
  EXPECT_THAT(*stop, AllOf(StartsWith("T02"), ContainsRegex("20:[0-9a-f]{2};21:[0-9a-f]{4};22:[0-9a-f]{8};")));
  EXPECT_EQ(client.Next(), "00");
}

TEST_F(GdbServer, AClientThatVanishesWhileRunningLeavesAStoppedTargetBehind) {
  const uint16_t port = Start({});
  {
    Client first(port);
    ASSERT_TRUE(first.Connected());
    EXPECT_TRUE(first.Send("c"));
    EXPECT_EQ(first.Next(), "+");
    std::this_thread::sleep_for(200ms);
  }
  Client second(port);
  ASSERT_TRUE(second.Connected());
  EXPECT_EQ(second.Ask("m800000,1"), "00");  // a running target would refuse the read
  EXPECT_THAT(server_->Log(), HasSubstr("gdb left"));
}

TEST_F(GdbServer, ASecondClientIsRefusedWhileTheFirstStays) {
  const uint16_t port = Start({});
  Client first(port);
  ASSERT_TRUE(first.Connected());
  EXPECT_EQ(first.Ask("qAttached"), "1");
  Client second(port);
  ASSERT_TRUE(second.Connected());
  EXPECT_THAT(second.Ask("qSupported"), std::optional<std::string>("E.mkii gdbserver: another gdb is connected; this "
                                                                   "server takes one client at a time"));
  EXPECT_EQ(first.Ask("qAttached"), "1");
}

TEST_F(GdbServer, ALoadBeyondTheFlashIsRefusedBeforeAnythingIsErased) {
  Client client(Start());
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Ask("vFlashErase:0,100"), "OK");
  EXPECT_EQ(client.Ask("vFlashWrite:0:\x12\x34"), "OK");
  EXPECT_EQ(client.Ask("vFlashDone"), "OK");
  EXPECT_EQ(client.Ask("m0,2"), "1234");
  EXPECT_EQ(client.Ask("vFlashErase:0,100"), "OK");
  EXPECT_THAT(client.Ask("vFlashErase:1ff00,200"), testing::Optional(StartsWith("E.load: the block 0x1ff00+0x200")));
  EXPECT_THAT(client.Ask("vFlashErase:100,ffffffffffffff00"), testing::Optional(StartsWith("E.load: the block")));
  EXPECT_THAT(client.Ask("vFlashDone"), testing::Optional(StartsWith("E.")));
  EXPECT_EQ(client.Ask("m0,2"), "1234");
  // Data outside the erased blocks is refused the same way.
  EXPECT_EQ(client.Ask("vFlashErase:0,100"), "OK");
  EXPECT_THAT(client.Ask("vFlashWrite:200:\x01"), testing::Optional(StartsWith("E.")));
  EXPECT_THAT(client.Ask("vFlashDone"), testing::Optional(StartsWith("E.")));
  EXPECT_EQ(client.Ask("m0,2"), "1234");
}

// The emulator erases whole chips only: a load keeps what lies outside the blocks gdb
// erased (a boot loader at the top of the flash), and a read before an erase never shows
// the old bytes after it.
TEST_F(GdbServer, ALoadKeepsTheFlashOutsideItsBlocksAndAnEraseClearsIt) {
  Client client(Start());
  ASSERT_TRUE(client.Connected());
  const auto load = [&client](const std::string& address, const std::string& bytes) {
    EXPECT_EQ(client.Ask("vFlashErase:" + address + ",100"), "OK");
    EXPECT_EQ(client.Ask("vFlashWrite:" + address + ":" + bytes), "OK");
    EXPECT_EQ(client.Ask("vFlashDone"), "OK");
  };
  load("1fe00", "\x12\x34");
  EXPECT_EQ(client.Ask("m1fe00,2"), "1234");
  load("0", "\x56");
  EXPECT_EQ(client.Ask("m1fe00,2"), "1234");
  EXPECT_EQ(client.Ask("m0,2"), "56ff");
  load("1fe00", "\x78");  // its own block is erased and written anew
  EXPECT_EQ(client.Ask("m1fe00,2"), "78ff");
  EXPECT_EQ(client.Ask("m0,2"), "56ff");
  EXPECT_THAT(client.Ask("qRcmd," + mkii::gdb::ToHex(std::string_view("erase"))), testing::Optional(StartsWith("O")));
  EXPECT_EQ(client.Next(), "OK");
  EXPECT_EQ(client.Ask("m0,2"), "ffff");
  EXPECT_EQ(client.Ask("m1fe00,2"), "ffff");
}

TEST_F(GdbServer, SigtermStopsARunningTargetAndEndsCleanly) {
  Client client(Start({}));
  ASSERT_TRUE(client.Connected());
  EXPECT_TRUE(client.Send("c"));
  EXPECT_EQ(client.Next(), "+");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_THAT(server_->Log(), HasSubstr("stopped"));
}

TEST_F(GdbServer, ListeningElsewhereNeedsTheExplicitAddressAndWarns) {
  server_.emplace(MKII_BINARY, dir_, std::vector<std::string>{"--once", "--listen", "0.0.0.0"});
  for (int i = 0; i < 200 && server_->Log().find("listening") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_THAT(server_->Log(), AllOf(HasSubstr("warning: listening on 0.0.0.0"), HasSubstr("controls the target")));
}

TEST_F(GdbServer, APortInUseIsRefusedBeforeTheEmulatorIsTouched) {
  const uint16_t port = Start({});
  std::filesystem::create_directory(dir_ / "second");
  ServerProcess second(MKII_BINARY, dir_ / "second", {"--port", std::to_string(port)});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_THAT(second.Log(),
              AllOf(HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(port)), Not(HasSubstr("connect"))));
}

}  // namespace
