// SPDX-License-Identifier: GPL-3.0-or-later
// What the server must never do to a real board: lock the chip out, erase what it was not
// asked to, or reset the program under debug behind gdb's back. avr-gdb as the client for
// what gdb does, a bare protocol client for what a hostile one sends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "devices/device_profiles.h"
#include "tests/tools/gdbserver/gdbserver_test.h"
#include "tools/gdbserver/rsp_packet.h"

namespace {

using mkii::gdb::ToHex;
using mkii::gdb::testing::Client;
using mkii::gdb::testing::GdbServer;
using mkii::gdb::testing::Quoted;
using mkii::gdb::testing::ReadAll;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;
using ::testing::StartsWith;

std::string Monitor(const std::string& command) { return "qRcmd," + ToHex(std::string_view(command)); }

// A packet framed as sent, without the escapes EncodePacket adds: how a bad escape arrives.
std::string Framed(const std::string& payload) {
  unsigned sum = 0;
  for (char c : payload) sum += static_cast<uint8_t>(c);
  char checksum[3];
  std::snprintf(checksum, sizeof checksum, "%02x", sum & 0xFF);
  return "$" + payload + "#" + checksum;
}

// The reply to a packet sent as framed.
std::optional<std::string> AskRaw(Client& client, const std::string& payload) {
  client.SendRaw(Framed(payload));
  std::optional<std::string> reply = client.Next();
  return reply == "+" ? client.Next() : reply;
}

TEST_F(GdbServer, AFuseWriteThatCutsJtagOffFailsAndOneTheGuardTakesIsReadBack) {
  const std::string gdb =
      Gdb(Start(), {"set {char}0x820001=0xd9", "x/xb 0x820001", "set {char}0x820001=0x11", "x/xb 0x820001",
                    "set {char}0x820002=0x00", "stepi", "monitor info", "monitor fuses", "monitor info", "detach"});
  EXPECT_THAT(gdb, AllOf(HasSubstr("Cannot access memory at address 0x820001"), ContainsRegex("0x820001:\t0x19\n"),
                         ContainsRegex("0x820001:\t0x11\n"), HasSubstr("Cannot access memory at address 0x820002"),
                         HasSubstr("fuse bytes (low, high, extended): E1 11 FD"),
                         HasSubstr("part ATmega128, signature 1E 97 02")));
  // Reading the fuses needs programming mode, which resets the target, as the help says.
  EXPECT_THAT(gdb, ContainsRegex("pc 0x[1-9a-f][0-9a-f]*\n(.|\n)*the target was reset to read them(.|\n)*pc 0x0\n"));
  EXPECT_THAT(server_->Log(), AllOf(HasSubstr("refusing to write the high fuse 0xD9: JTAGEN would be unprogrammed"),
                                    HasSubstr("--allow-lockout"),
                                    HasSubstr("refusing to write the extended fuse 0x00: the bits 0xFC of the "
                                              "extended fuse 0x00 belong to no fuse"),
                                    Not(HasSubstr("connecting again"))));
}

// Values the part's documents do not name are refused as reserved; written anyway, a value
// that reads back otherwise is told decoded, as the chip now holds it.
TEST_F(GdbServer, ReservedFuseValuesAreRefusedAndAReadBackThatDiffersIsDecoded) {
  {
    Client client(Start({"--once", "--device", "ATmega644P"}, {"MKII_SIM_DEVICE=ATmega644P"}));
    ASSERT_TRUE(client.Connected());
    EXPECT_THAT(client.Ask("M820002,1:f8"), Optional(StartsWith("E")));
    EXPECT_THAT(server_->Log(), HasSubstr("BODLEVEL 000 is reserved: the part's documents do not name that value"));
  }
  server_.reset();
  Client client(Start({"--once", "--allow-lockout"}, {"MKII_SIM_STATE=" + (dir_ / "m128.state").string()}));
  ASSERT_TRUE(client.Connected());
  EXPECT_THAT(client.Ask("M820002,1:00"), Optional(StartsWith("E")));
  EXPECT_THAT(server_->Log(),
              HasSubstr("the extended fuse reads back 0xFC (M103C 0 (ATmega103 compatibility mode), WDTON 0 ("));
}

// A crystal's low fuse from gdb (a load's .fuse section, say) passes the guard when the server
// knows the board's clock, and only a clock the setting runs: 3 to 8 MHz with CKOPT unprogrammed.
TEST_F(GdbServer, TheBoardsClockLetsACrystalsLowFuseThrough) {
  const std::vector<std::string> board = {"MKII_SIM_BOARD=crystal"};
  {
    Client client(Start({"--once"}, board));
    ASSERT_TRUE(client.Connected());
    EXPECT_THAT(client.Ask("M820000,1:ef"), Optional(StartsWith("E")));
    EXPECT_THAT(server_->Log(), HasSubstr("JTAG cannot reach it (name the board's clock with --target-clock, as 16MHz "
                                          "or crystal; or start the server with --allow-lockout to write it anyway)"));
  }
  server_.reset();
  {
    Client client(Start({"--once", "--target-clock", "16MHz"}, board));
    ASSERT_TRUE(client.Connected());
    EXPECT_THAT(client.Ask("M820000,1:ef"), Optional(StartsWith("E")));
    EXPECT_THAT(server_->Log(), HasSubstr("the board's clock of 16 MHz is outside the 3 MHz to 8 MHz"));
  }
  server_.reset();
  Client client(Start({"--once", "--target-clock", "8MHz"}, board));
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Ask("M820000,1:ef"), "OK");
  EXPECT_EQ(client.Ask("m820000,1"), "ef");
}

// Lock mode 2 ends with a chip erase, which JTAG offers: no lock-out, no warning.
TEST_F(GdbServer, TheLockoutOptionWritesWhatTheGuardRefuses) {
  Client client(Start({"--once", "--allow-lockout"}));
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Ask("M830000,1:fe"), "OK");
  EXPECT_EQ(client.Ask("m830000,1"), "fe");
  EXPECT_THAT(server_->Log(), Not(HasSubstr("warning: writing the lock byte 0xFE")));
  // Lock mode 2 stops fuse programming: said before a write that could not take.
  EXPECT_THAT(client.Ask("M820001,1:11"), Optional(HasSubstr("the lock byte 0xFE stops fuse programming")));
}

TEST_F(GdbServer, LoadWritesFuseAndLockSectionsOnceAndCompareSectionsMatchesThem) {
  const std::string elf = Firmware("_fuses.elf");
  const uint16_t port = Start({});
  const std::string first = Gdb(port, {"load", "compare-sections", "detach"}, elf);
  EXPECT_THAT(first, AllOf(ContainsRegex("Section .fuse, range 0x820000 -- 0x820003: matched"),
                           ContainsRegex("Section .lock, range 0x830000 -- 0x830001: matched"),
                           ContainsRegex("Section .text, range .*: matched"), Not(HasSubstr("MIS-MATCHED"))));
  // The chip erase of a second load clears the lock bits, which are set again; the fuses,
  // which it already holds, are not written again.
  const std::string second = Gdb(port, {"load", "compare-sections", "detach"}, elf);
  EXPECT_THAT(second, Not(HasSubstr("MIS-MATCHED")));
  const std::string log = server_->Log();
  const std::string fuseWrite = "writing the low fuse 0xE1, the high fuse 0x11, the extended fuse 0xFD";
  EXPECT_THAT(log, HasSubstr(fuseWrite));
  EXPECT_EQ(log.find(fuseWrite), log.rfind(fuseWrite)) << log;
}

TEST_F(GdbServer, ABootLoaderAtTheTopOfTheFlashSurvivesTheLoadOfAnApplication) {
  const std::string gdb = Gdb(Start(), {"load " + Firmware("").substr(0, Firmware("").rfind('/')) + "/bootloader.elf",
                                        "x/2xh 0x1f000", "load", "compare-sections", "x/2xh 0x1f000", "detach"});
  EXPECT_THAT(gdb, AllOf(ContainsRegex("0x1f000.*:\t0xe402\t0xcffe\n(.|\n)*0x1f000.*:\t0xe402\t0xcffe\n"),
                         Not(HasSubstr("MIS-MATCHED"))));
}

// The loader reads the flash it keeps in chunks of pages: with 15 pages erased, the last
// page starts a chunk, and a boot loader there is kept too.
TEST_F(GdbServer, ABootLoaderInTheLastPageSurvivesTheLoadOfAFifteenPageApplication) {
  Client client(Start());
  ASSERT_TRUE(client.Connected());
  const auto hex = [](std::size_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%zx", value);
    return std::string(text);
  };
  const auto load = [&](std::size_t address, const std::string& image) {
    std::optional<std::string> reply = client.Ask("vFlashErase:" + hex(address) + "," + hex(image.size()));
    for (std::size_t at = 0; reply == "OK" && at < image.size(); at += 256) {
      reply = client.Ask("vFlashWrite:" + hex(address + at) + ":" + image.substr(at, 256));
    }
    return reply == "OK" ? client.Ask("vFlashDone") : reply;
  };
  std::string bootLoader;
  std::string application;
  for (int i = 0; i < 256; ++i) bootLoader.push_back(static_cast<char>('a' + i % 26));
  for (int i = 0; i < 15 * 256; ++i) application.push_back(static_cast<char>('A' + i % 23));
  ASSERT_EQ(load(0x1FF00, bootLoader), "OK");
  ASSERT_EQ(load(0, application), "OK");
  client.Close();
  EXPECT_EQ(server_->Wait(), 0) << server_->Log();
  // The chip as mkii reads it afterwards.
  const std::string flash = (dir_ / "flash.bin").string();
  const std::string read = "MKII_SIM_STATE=" + Quoted((dir_ / "chip.state").string()) + " " + Quoted(MKII_BINARY) +
                           " --sim read " + Quoted(flash) + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(read.c_str()), 0);
  const std::string chip = ReadAll(flash);
  ASSERT_EQ(chip.size(), 0x20000u);
  EXPECT_EQ(chip.substr(0x1FF00), bootLoader);
  EXPECT_EQ(chip.substr(0, application.size()), application);
}

TEST_F(GdbServer, AProgramBuiltForAnotherPartIsRefusedUnlessForced) {
  const std::string elf = Firmware("_atmega32.elf");
  const std::string refused = Gdb(Start(), {"load", "detach"}, elf);
  EXPECT_THAT(refused, AllOf(HasSubstr("Loading section .signature"), HasSubstr("Load failed")));
  EXPECT_THAT(server_->Log(), HasSubstr("the program is built for the ATmega32 (signature 1E 95 02), the chip is the "
                                        "ATmega128: start the server with --force"));
  server_.reset();
  const std::string forced = Gdb(Start({"--once", "--force"}), {"load", "detach"}, elf);
  EXPECT_THAT(forced,
              AllOf(HasSubstr("Loading section .signature"), Not(HasSubstr("error")), Not(HasSubstr("Load failed"))));
}

// A chip erase clears the lock bits: a fuse write afterwards is not refused for a lock that
// is gone, and the fuses gdb wrote (OCDEN programmed) stand at the end.
TEST_F(GdbServer, MonitorEraseClearsTheLockBitsForTheFusesThatFollow) {
  Client client(Start({"--once", "--allow-lockout"}));
  ASSERT_TRUE(client.Connected());
  ASSERT_EQ(client.Ask("M830000,1:fe"), "OK");
  EXPECT_EQ(client.Ask(Monitor("erase")), "O" + ToHex(std::string_view("chip erased\n")));
  EXPECT_EQ(client.Next(), "OK");
  EXPECT_EQ(client.Ask("m830000,1"), "ff");
  EXPECT_EQ(client.Ask("M820001,1:11"), "OK");
  EXPECT_EQ(client.Ask("m820001,1"), "11");
  client.Close();
  EXPECT_EQ(server_->Wait(), 0);
  EXPECT_THAT(server_->Log(),
              AllOf(HasSubstr("OCDEN left programmed: the fuses gdb wrote"), Not(HasSubstr("could not"))));
}

// Registers and a variable, set by the client, read before and after each request the
// target or the server refuses: a refusal must neither reset nor reconnect.
TEST_F(GdbServer, EachRefusalLeavesTheTargetWhereItWas) {
  Client client(Start());
  ASSERT_TRUE(client.Connected());
  for (const char* set : {"P18=a5", "P22=00010000", "M800100,2:3412", "Z2,800100,1", "Z2,800101,1"}) {
    ASSERT_EQ(client.Ask(set), "OK") << set;
  }
  const auto state = [&client] { return *client.Ask("g") + "/" + *client.Ask("m800100,2"); };
  const std::string before = state();
  const struct {
    std::string packet;
    std::string reply;  // its start
  } refusals[] = {
      {"Z2,800102,1", "E.no watchpoint left"},
      {"Z0,20000,2", "E"},  // beyond the flash
      {"m820000,3", "e1"},  // the fuses, as read at connect
      {"M820001,1:d9", "E.refusing to write the high fuse 0xD9"},
      {"M810fff,2:0000", "E.the range lies outside"},
      {"M840000,3:02951e", "E.the program is built for the ATmega32"},
      {"vFlashWrite:0:\x01", "E.load: the data at 0x0+0x1 lies outside the erased flash"},
      {"vFlashDone", "E.load: the load failed"},
      {Monitor("bogus"), "O"},
  };
  for (const auto& refusal : refusals) {
    EXPECT_THAT(client.Ask(refusal.packet), Optional(StartsWith(refusal.reply))) << refusal.packet;
    if (refusal.reply == "O") {
      EXPECT_EQ(client.Next(), "OK");
    }
    EXPECT_EQ(state(), before) << "after " << refusal.packet;
  }
  EXPECT_THAT(server_->Log(), Not(HasSubstr("connecting again")));
}

TEST_F(GdbServer, HostileFlashPacketsEraseNothingAndHoldNoMoreThanTheErasedPages) {
  Client client(Start());
  ASSERT_TRUE(client.Connected());
  ASSERT_EQ(client.Ask("vFlashErase:0,100"), "OK");
  ASSERT_EQ(client.Ask("vFlashWrite:0:\x12\x34"), "OK");
  ASSERT_EQ(client.Ask("vFlashDone"), "OK");
  const struct {
    std::vector<std::string> load;
    std::string error;  // in the last reply
  } cases[] = {
      {{"vFlashErase:100,100", "vFlashWrite:ffffffffffffffff:\x01", "vFlashDone"}, "the load failed"},
      {{"vFlashErase:100,100", "vFlashWrite:100:}", "vFlashDone"}, "the load failed"},
      {{"vFlashErase:100,100", "vFlashWrite:100:\x01", "vFlashWrite:1ff:\x01\x02", "vFlashDone"}, "the load failed"},
      {{"vFlashErase:80,100"}, "not whole flash pages"},
      {{"vFlashErase:100,80"}, "not whole flash pages"},
  };
  for (const auto& hostile : cases) {
    std::optional<std::string> reply;
    for (const std::string& packet : hostile.load) reply = AskRaw(client, packet);
    EXPECT_THAT(reply, Optional(HasSubstr(hostile.error))) << hostile.load.back();
    EXPECT_EQ(client.Ask("m0,2"), "1234");
  }
  // A flood of writes into one erased page keeps one page; more than the page is refused.
  ASSERT_EQ(client.Ask("vFlashErase:0,100"), "OK");
  ASSERT_TRUE(client.Ask("QStartNoAckMode") == "OK");
  for (int i = 0; i < 20000; ++i) client.Send("vFlashWrite:0:" + std::string(200, 'A'));
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(client.Next(), "OK") << i;
  EXPECT_EQ(client.Ask("vFlashDone"), "OK");
  EXPECT_EQ(client.Ask("m0,2"), "4141");
  // A packet beyond the packet size gets an error, not a request to send it again.
  EXPECT_TRUE(client.Send(std::string(1 << 20, 'm')));
  EXPECT_THAT(client.Next(), Optional(StartsWith("E.the packet is longer than the PacketSize")));
}

}  // namespace

namespace {

using mkii::gdb::testing::GdbServer;
using mkii::gdb::testing::Quoted;
using mkii::gdb::testing::ReadAll;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

class GdbServerSession : public GdbServer {
 protected:
  // mkii's own reading of the simulated chip the server left behind.
  std::string Fuses() {
    const std::string output = (dir_ / "fuses.out").string();
    const std::string command = "MKII_SIM_STATE=" + Quoted((dir_ / "chip.state").string()) + " " + Quoted(MKII_BINARY) +
                                " --sim fuses read >" + Quoted(output) + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadAll(output);
    return ReadAll(output);
  }
};

// The emulator's own front end leaves OCDEN unprogrammed at the end of a session, to save
// the board's power: the chip ends as a fresh one came, unless the user keeps it.
TEST_F(GdbServerSession, OcdenIsAsBeforeAfterTheSessionUnlessKept) {
  ASSERT_THAT(Fuses(), HasSubstr("high 0x99"));
  Gdb(Start(), {"monitor fuses", "detach"});
  EXPECT_EQ(server_->Wait(), 0);
  EXPECT_THAT(Fuses(), HasSubstr("high 0x99"));
  Gdb(Start({"--once", "--keep-ocden"}), {"detach"});
  EXPECT_EQ(server_->Wait(), 0);
  EXPECT_THAT(Fuses(), HasSubstr("high 0x19"));
}

// The bodies of the device descriptors a trace shows, in order.
std::vector<std::vector<uint8_t>> TracedDescriptors(const std::string& path) {
  constexpr char kSetDeviceDescriptor[] = "0c";
  std::vector<std::vector<uint8_t>> bodies;
  std::ifstream trace(path);
  for (std::string line; std::getline(trace, line);) {
    std::istringstream fields(line);
    std::string seconds, direction, status, count, bytes;
    fields >> seconds >> direction >> status >> count >> bytes;
    if (direction != ">" || bytes.size() < 20 || bytes.substr(16, 2) != kSetDeviceDescriptor) continue;
    std::vector<uint8_t> body;
    for (std::size_t at = 18; at + 4 < bytes.size(); at += 2)
      body.push_back(static_cast<uint8_t>(std::stoi(bytes.substr(at, 2), nullptr, 16)));
    bodies.push_back(std::move(body));
  }
  return bodies;
}

// A debug build's fuses program OCDEN: the loaded fuses win over the server's restore, and
// the chip then verifies against the program.
TEST_F(GdbServerSession, OcdenThatTheLoadedProgramAsksForStays) {
  const std::string elf = Firmware("_fuses.elf");
  Gdb(Start(), {"load", "detach"}, elf);
  EXPECT_EQ(server_->Wait(), 0);
  EXPECT_THAT(server_->Log(), AllOf(HasSubstr("OCDEN left programmed: the fuses gdb wrote"),
                                    Not(HasSubstr("OCDEN unprogrammed again"))));
  EXPECT_THAT(Fuses(), HasSubstr("high 0x11"));
  const std::string verify = "XDG_STATE_HOME=" + Quoted(dir_.string()) +
                             " MKII_SIM_STATE=" + Quoted((dir_ / "chip.state").string()) + " " + Quoted(MKII_BINARY) +
                             " --sim verify " + Quoted(elf) + " >" + Quoted((dir_ / "verify.out").string()) + " 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0) << ReadAll(dir_ / "verify.out");
}

TEST_F(GdbServerSession, ThePartIsReadFromTheChip) {
  const std::string trace = (dir_ / "trace").string();
  const std::string gdb =
      Gdb(Start({"--once"}, {"MKII_SIM_DEVICE=ATmega32", "MKII_TRACE=" + trace}), {"monitor info", "detach"});
  EXPECT_THAT(gdb, HasSubstr("part ATmega32, signature 1E 95 02"));
  EXPECT_THAT(server_->Log(), HasSubstr("for the ATmega32"));
  // The emulator debugs the chip with the detected part's descriptor.
  EXPECT_EQ(server_->Wait(), 0);
  const auto descriptors = TracedDescriptors(trace);
  ASSERT_FALSE(descriptors.empty());
  const auto block = mkii::BuildDeviceDescriptorBlock(*mkii::FindDeviceProfile("ATmega32"));
  ASSERT_GE(descriptors.back().size(), block.size());
  EXPECT_TRUE(std::equal(block.begin(), block.end(), descriptors.back().begin()));
}

TEST_F(GdbServerSession, ADeviceThatIsNotTheChipIsRefusedNamingBoth) {
  server_.emplace(MKII_BINARY, dir_, std::vector<std::string>{"--once", "--device", "ATmega128"},
                  std::vector<std::string>{"MKII_SIM_DEVICE=ATmega32"});
  EXPECT_EQ(server_->Wait(), 1);
  EXPECT_THAT(server_->Log(), AllOf(HasSubstr("--device ATmega128 (signature 1E 97 02) but the chip is ATmega32"),
                                    Not(HasSubstr("listening"))));
}

}  // namespace

namespace {

using mkii::gdb::testing::Client;
using mkii::gdb::testing::GdbServer;
using ::testing::HasSubstr;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// An emulator unplugged after the server connected: every request fails, and the log says
// so once, not once per call.
TEST_F(GdbServer, ALostEmulatorIsLoggedOncePerLoss) {
  Client client(Start({"--once"}, {"MKII_SIM_FAULTS=unplug:05@6"}));
  ASSERT_TRUE(client.Connected());
  for (const char* packet : {"g", "m800100,4", "p22"}) {
    EXPECT_THAT(client.Ask(packet), testing::Optional(testing::StartsWith("E"))) << packet;
  }
  client.Close();
  server_->Wait();
  const std::string log = server_->Log();
  EXPECT_EQ(Count(log, "every request fails until it is back"), 1u) << log;
  EXPECT_EQ(Count(log, "The emulator is not connected"), 1u) << log;
}

}  // namespace
