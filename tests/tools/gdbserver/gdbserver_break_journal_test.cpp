// SPDX-License-Identifier: GPL-3.0-or-later
// Software breakpoints over debugWIRE when the session is lost with them set: the target's
// power cycled, the emulator replugged or unplugged as the second continue goes out. The
// breakpoint journal in the state folder lets this server or the next one put the program's
// words back, so the flash verifies against the program afterwards.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/gdbserver/gdbserver_test.h"

namespace {

using mkii::gdb::testing::Client;
using mkii::gdb::testing::GdbServer;
using mkii::gdb::testing::Quoted;
using mkii::gdb::testing::ReadAll;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;
using ::testing::StartsWith;

class BreakJournal : public GdbServer {
 protected:
  int Mkii(const std::string& part, const std::string& arguments, std::string& out) {
    return MkiiOnTheChip("MKII_SIM_DEVICE=" + part, arguments, out);
  }
  std::filesystem::path Journal() const { return dir_ / "state-home" / "mkii" / "breaks.journal"; }
};

bool RunsCode(const std::string& part) {
  const std::string command = "MKII_SIM_DEVICE=" + part + " MKII_SIM_STATE= " + Quoted(MKII_BINARY) +
                              " --sim info 2>/dev/null | grep 'CPU core' >/dev/null";
  return std::system(command.c_str()) == 0;
}

TEST_F(BreakJournal, ALostSessionLeavesNoBreakInFlash) {
  const struct {
    const char* fault;
    const char* firstServerSays;   // the server that lost its session
    const char* secondServerSays;  // the next one
  } losses[] = {
      // The emulator forgets its breakpoints; the program runs into one of their BREAKs.
      {"powercycle:08@1", "that the emulator no longer knew", ""},
      // The emulator is back at once: the server connects again and sets them again.
      {"replug:08@1", "2 of gdb's 2 breakpoints set again", ""},
      // Gone for good: the journal keeps the words for the next server.
      {"unplug:08@1", "the breakpoint journal keeps the program's words under 2 BREAK",
       "put the program's words back under 2 BREAK instruction(s)"},
  };
  for (const std::string part : {"ATmega328P", "ATtiny85"}) {
    if (!RunsCode(part)) {
      ADD_FAILURE() << "the simulated " << part << " runs no code in this build";
      continue;
    }
    std::string lower = part;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string firmware = Firmware("_" + lower);
    for (const auto& loss : losses) {
      SCOPED_TRACE(part + " " + loss.fault);
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      std::string out;
      ASSERT_EQ(Mkii(part, "--device " + part + " program " + Quoted(firmware + ".hex"), out), 0) << out;

      const std::vector<std::string> environment = {"MKII_SIM_DEVICE=" + part,
                                                    "MKII_SIM_FAULTS=powercycle:0F@1," + std::string(loss.fault)};
      const std::string gdb =
          Gdb(Start({"--device", part, "--enable-debugwire", "--once"}, environment),
              {"break Twice", "break firmware.c:21", "continue", "continue", "continue", "detach"}, firmware + ".elf");
      server_->Stop();
      EXPECT_THAT(gdb, HasSubstr("Breakpoint 1, Twice"));
      EXPECT_THAT(server_->Log(), HasSubstr(loss.firstServerSays));
      // Until the words are back, mkii tells of the BREAKs on that part.
      ASSERT_EQ(Mkii(part, "--device " + part + " power-cycle", out), 0) << out;
      EXPECT_EQ(out.find("lost debugWIRE session left") != std::string::npos, *loss.secondServerSays != '\0') << out;

      Gdb(Start({"--device", part, "--once"}, {"MKII_SIM_DEVICE=" + part}), {"detach"}, firmware + ".elf");
      EXPECT_EQ(server_->Wait(), 0) << server_->Log();
      EXPECT_THAT(server_->Log(), AllOf(HasSubstr(loss.secondServerSays), Not(HasSubstr("could not put"))));
      EXPECT_FALSE(std::filesystem::exists(Journal())) << ReadAll(Journal());
      EXPECT_EQ(Mkii(part, "--device " + part + " verify " + Quoted(firmware + ".hex"), out), 0) << out;
      EXPECT_THAT(out, Not(HasSubstr("lost debugWIRE session left")));
    }
  }
}

// A breakpoint set that the link loses or the emulator refuses fails as that, not as "no
// breakpoint left"; the server looks at the link before the next request, and no BREAK is
// left behind that nobody counts.
// A lost reply takes the agent's whole reply time-out to tell.
std::optional<std::string> AskWaiting(Client& client, const std::string& packet) {
  client.Send(packet);
  std::optional<std::string> reply = client.Next(30s);
  if (reply == "+") reply = client.Next(30s);
  return reply;
}

TEST_F(BreakJournal, AFailedSetFailsAsTheLinkDid) {
  const std::string part = "ATmega328P";
  const std::string firmware = Firmware("_atmega328p");
  const struct {
    const char* fault;
    bool healed;  // the next set succeeds
  } faults[] = {
      {"drop:11", true}, {"failwrite:11", true}, {"replug:11", true}, {"reply:11=A0", true}, {"unplug:11", false}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.fault);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::string out;
    ASSERT_EQ(Mkii(part, "--device " + part + " program " + Quoted(firmware + ".hex"), out), 0) << out;
    Client client(Start({"--device", part, "--enable-debugwire", "--once"},
                        {"MKII_SIM_DEVICE=" + part, "MKII_SIM_FAULTS=powercycle:0F@1," + std::string(fault.fault)}));
    ASSERT_TRUE(client.Connected());
    const std::optional<std::string> failed = AskWaiting(client, "Z0,b0,2");
    EXPECT_THAT(failed,
                Optional(AllOf(StartsWith("E.setting the breakpoint at 0xb0 failed"), Not(HasSubstr("all in use")))));
    const std::optional<std::string> again = AskWaiting(client, "Z0,b0,2");
    if (fault.healed) {
      EXPECT_EQ(again, "OK") << server_->Log();
    } else {
      EXPECT_THAT(again, Optional(StartsWith("E"))) << server_->Log();
    }
    client.Ask("D");
    server_->Wait();
    ASSERT_EQ(Mkii(part, "--device " + part + " power-cycle", out), 0) << out;
    Gdb(Start({"--device", part, "--once"}, {"MKII_SIM_DEVICE=" + part}), {"detach"}, firmware + ".elf");
    EXPECT_EQ(server_->Wait(), 0) << server_->Log();
    EXPECT_EQ(Mkii(part, "--device " + part + " verify " + Quoted(firmware + ".hex"), out), 0) << out;
  }
}

// Runs the target and stops it again: the packets up to the stop reply, O packets decoded.
std::vector<std::string> ContinueAndInterrupt(Client& client) {
  client.Send("c");
  std::this_thread::sleep_for(50ms);
  client.SendRaw("\x03");
  std::vector<std::string> packets;
  for (std::optional<std::string> next = client.Next(); next; next = client.Next()) {
    if (*next == "+") continue;
    if ((*next)[0] == 'O') {
      const auto text = mkii::gdb::FromHex(next->substr(1));
      packets.emplace_back(text ? std::string(text->begin(), text->end()) : *next);
      continue;
    }
    packets.push_back(*next);
    if ((*next)[0] == 'T' || (*next)[0] == 'S') break;
  }
  return packets;
}

std::string Monitor(Client& client, const std::string& command) {
  client.Send("qRcmd," + mkii::gdb::ToHex(command));
  std::string text;
  for (std::optional<std::string> next = client.Next(); next && *next != "OK"; next = client.Next()) {
    if ((*next)[0] != 'O') continue;
    const auto decoded = mkii::gdb::FromHex(next->substr(1));
    if (decoded) text.append(decoded->begin(), decoded->end());
  }
  return text;
}

// Each page's rewrites are counted across sessions; gdb hears of the first software
// breakpoint and of each hundredth rewrite of a page, and a breakpoint that would take its
// page past the session's limit is refused with the reason.
TEST_F(BreakJournal, FlashWearIsCountedAcrossSessionsAndBounded) {
  const std::string part = "ATmega328P";
  const std::string firmware = Firmware("_atmega328p");
  std::string out;
  ASSERT_EQ(Mkii(part, "--device " + part + " program " + Quoted(firmware + ".hex"), out), 0) << out;
  // An earlier session wore page 1 (0x80 to 0xFF) 98 times, on the simulator's one emulator.
  const auto wear = dir_ / "state-home" / "mkii" / "flash-wear";
  std::filesystem::create_directories(wear.parent_path());
  std::ofstream(wear) << "ATmega328P 070000000001 1 98\n";

  Client client(Start({"--device", part, "--enable-debugwire", "--once"},
                      {"MKII_SIM_DEVICE=" + part, "MKII_SIM_FAULTS=powercycle:0F@1"}));
  ASSERT_TRUE(client.Connected());
  EXPECT_THAT(Monitor(client, "flash-wear limit 4"), HasSubstr("rewrite each flash page 4 times"));
  ASSERT_EQ(client.Ask("Z0,b0,2"), "OK");
  ASSERT_EQ(client.Ask("z0,b0,2"), "OK");
  const std::vector<std::string> first = ContinueAndInterrupt(client);
  EXPECT_THAT(first, ::testing::Contains(HasSubstr("is a software breakpoint, a BREAK instruction")));
  EXPECT_THAT(first,
              ::testing::Contains(HasSubstr("flash page 1 (from 0x80) has now been erased and written 100 times")));
  ASSERT_EQ(client.Ask("Z0,b0,2"), "OK");
  ASSERT_EQ(client.Ask("z0,b0,2"), "OK");
  ContinueAndInterrupt(client);
  EXPECT_THAT(client.Ask("Z0,b0,2"),
              Optional(AllOf(StartsWith("E.refusing the software breakpoint at 0xb0"), HasSubstr("past 4 erase/write"),
                             HasSubstr("monitor flash-wear limit N"))));
  EXPECT_THAT(Monitor(client, "flash-wear"), HasSubstr("page 1: 4 in this session, 102 in all"));
  client.Ask("D");
  EXPECT_EQ(server_->Wait(), 0) << server_->Log();
  EXPECT_THAT(ReadAll(wear), HasSubstr("ATmega328P 070000000001 1 102"));
}

}  // namespace
