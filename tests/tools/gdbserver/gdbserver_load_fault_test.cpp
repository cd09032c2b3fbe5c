// SPDX-License-Identifier: GPL-3.0-or-later
// A GDB load against the simulator's fault rules, given to the server's process through
// MKII_SIM_FAULTS, on a chip that holds a program, a marker in its top flash page (a boot
// loader, as far as the load can tell) and an EEPROM pattern. Each fault fails the load,
// never OK; past the chip erase the error says what the chip now holds, and that is what
// the chip holds when mkii reads it afterwards and what gdb's own reads show; the next load
// in the same server (the rule used up) programs the flash.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/gdbserver/gdbserver_fixture.h"
#include "tools/gdbserver/rsp_packet.h"

namespace {

using mkii::gdb::ToHex;
using mkii::gdb::testing::Client;
using mkii::gdb::testing::Quoted;
using mkii::gdb::testing::ReadAll;
using mkii::gdb::testing::ServerProcess;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr uint32_t kFlashSize = 128 * 1024;
constexpr uint32_t kPage = 256;
constexpr uint32_t kLoadPages = 8;
constexpr uint32_t kMarkerAt = kFlashSize - kPage;
constexpr uint32_t kEepromSize = 4096;

// Bytes that need no escaping in a vFlashWrite.
std::string Pattern(std::size_t size, char first) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(first + i % 26));
  return bytes;
}

const std::string kImage = Pattern(kLoadPages * kPage, 'A');
const std::string kMarker = Pattern(kPage, 'a');
// Two runs of bytes: the load writes the EEPROM back in two writes.
std::string EepromPattern() {
  std::string eeprom(kEepromSize, '\xff');
  eeprom.replace(0, 32, Pattern(32, 'e'));
  eeprom.replace(0x100, 16, Pattern(16, 'E'));
  return eeprom;
}

// Where a fault strikes, by the memory writes (0x04) the server sends: the first is the high
// fuse at connect; past the load's chip erase the EEPROM's two runs, then the eight pages of
// the load and last the kept top page.
struct Position {
  const char* name;
  int skip;
};
constexpr Position kPositions[] = {{"EepromWriteBack", 1}, {"FirstPage", 3}, {"MiddlePage", 6}, {"KeptPage", 11}};

struct FaultKind {
  const char* name;
  const char* rule;  // MKII_SIM_FAULTS without its @SKIP
  bool gone;         // the emulator does not come back
};
constexpr FaultKind kKinds[] = {{"Dropped", "drop:04", false},          {"Refused", "reply:04=A0", false},
                                {"FailedWrite", "failwrite:04", false}, {"Unplugged", "unplug:04", true},
                                {"Replugged", "replug:04", false},      {"PowerCycled", "powercycle:04", false}};

struct Cell {
  FaultKind kind;
  Position position;
};

std::ostream& operator<<(std::ostream& out, const Cell& cell) { return out << cell.kind.name << cell.position.name; }

std::vector<Cell> Cells() {
  std::vector<Cell> cells;
  for (const FaultKind& kind : kKinds) {
    for (const Position& position : kPositions) cells.push_back({kind, position});
  }
  return cells;
}

class LoadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mkii-gdbload-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string flash(kFlashSize, '\xff');
    flash.replace(0, kLoadPages * kPage, Pattern(kLoadPages * kPage, 'o'));  // the old program
    flash.replace(kMarkerAt, kPage, kMarker);
    std::ofstream(dir_ / "flash.bin", std::ios::binary) << flash;
    std::ofstream(dir_ / "eeprom.bin", std::ios::binary) << EepromPattern();
    ASSERT_EQ(Mkii("program " + Quoted((dir_ / "flash.bin").string()) + " " + Quoted((dir_ / "eeprom.bin").string())),
              0);
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // mkii on the test's chip, with its output in dir_/mkii.out.
  int Mkii(const std::string& arguments) {
    const std::string command =
        "XDG_STATE_HOME=" + Quoted(dir_.string()) + " MKII_SIM_STATE=" + Quoted((dir_ / "chip.state").string()) + " " +
        Quoted(MKII_BINARY) + " --sim " + arguments + " >" + Quoted((dir_ / "mkii.out").string()) + " 2>&1";
    return std::system(command.c_str());
  }
  // What the chip holds, read by mkii once the server has gone.
  std::string Chip(const char* memory) {
    const std::filesystem::path file = dir_ / "read.bin";
    EXPECT_EQ(Mkii(std::string("read ") + memory + Quoted(file.string())), 0) << ReadAll(dir_ / "mkii.out");
    return ReadAll(file);
  }

  std::filesystem::path dir_;
  std::optional<ServerProcess> server_;
};

class GdbLoadFault : public LoadFixture, public ::testing::WithParamInterface<Cell> {};

// The load's last answer: vFlashDone's, or the first error before it.
std::optional<std::string> Load(Client& client) {
  for (const std::string& packet : {std::string("vFlashErase:0,800"), "vFlashWrite:0:" + kImage}) {
    if (std::optional<std::string> reply = client.Ask(packet); reply != "OK") return reply;
  }
  return client.Ask("vFlashDone");
}

// gdb's read of a range, as bytes; empty when it failed.
std::string Read(Client& client, uint32_t address, uint32_t length) {
  char packet[32];
  std::snprintf(packet, sizeof packet, "m%x,%x", address, length);
  const std::optional<std::string> hex = client.Ask(packet);
  if (!hex || hex->starts_with("E")) return {};
  const auto bytes = mkii::gdb::FromHex(*hex);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST_P(GdbLoadFault, FailsTheLoadSayingWhatTheChipHolds) {
  const Cell cell = GetParam();
  const std::string rule = std::string(cell.kind.rule) + "@" + std::to_string(cell.position.skip);
  server_.emplace(MKII_BINARY, dir_, std::vector<std::string>{"--once"},
                  std::vector<std::string>{"MKII_SIM_FAULTS=" + rule, "XDG_STATE_HOME=" + dir_.string()});
  const std::optional<uint16_t> port = server_->Port();
  ASSERT_TRUE(port) << server_->Log();
  Client client(*port);
  ASSERT_TRUE(client.Connected());
  const std::optional<std::string> failed = Load(client);
  ASSERT_TRUE(failed) << server_->Log();
  const std::string message = *failed;
  // A power cycle before a write outside programming mode harms nothing: the load may
  // succeed, and then the chip holds all it was asked to.
  const bool succeeded = message == "OK";
  if (!succeeded || cell.kind.name != std::string("PowerCycled")) {
    EXPECT_THAT(message, StartsWith("E.load: ")) << server_->Log();
    EXPECT_THAT(message, HasSubstr("; the chip now holds: the flash erased")) << message;
  }

  if (cell.kind.name == std::string("Replugged")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // gdb reads what the chip holds, not what it held before the erase.
  const std::string gdbMarker = Read(client, kMarkerAt, kPage);
  const std::string gdbEeprom = Read(client, 0x810000, kEepromSize / 2);
  client.Close();
  server_->Stop();

  const std::string flash = Chip("");
  const std::string eeprom = Chip("--eeprom ");
  ASSERT_EQ(flash.size(), kFlashSize);
  const bool markerKept = flash.substr(kMarkerAt, kPage) == kMarker;
  const bool programWhole = flash.substr(0, kImage.size()) == kImage;
  const bool eepromKept = eeprom == EepromPattern();
  if (!cell.kind.gone) {
    EXPECT_EQ(gdbMarker, flash.substr(kMarkerAt, kPage)) << "gdb's read of the top page";
    EXPECT_EQ(gdbEeprom, eeprom.substr(0, kEepromSize / 2)) << "gdb's read of the EEPROM";
  }
  if (succeeded) {
    EXPECT_TRUE(markerKept && programWhole && eepromKept) << "a success with the chip not as promised";
    return;
  }
  if (message.find("could not be read back") == std::string::npos) {
    EXPECT_EQ(message.find("(a boot loader, say) restored") != std::string::npos, markerKept) << message;
    EXPECT_EQ(message.find("the program written whole") != std::string::npos, programWhole) << message;
  } else {
    EXPECT_TRUE(cell.kind.gone) << message;
  }
  if (message.find("the EEPROM erased, then restored in part or whole (it could not be read back)") ==
      std::string::npos) {
    EXPECT_EQ(message.find("the EEPROM restored") != std::string::npos, eepromKept) << message;
    EXPECT_EQ(message.find("the EEPROM erased and not restored at") != std::string::npos, !eepromKept) << message;
  } else {
    EXPECT_TRUE(cell.kind.gone) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, GdbLoadFault, ::testing::ValuesIn(Cells()),
                         [](const auto& cell) { return std::string(cell.param.kind.name) + cell.param.position.name; });

struct Retry {
  const char* name;
  const char* rules;       // MKII_SIM_FAULTS
  const char* expected;    // in the load's error
  bool debugWire = false;  // an ATmega328P, debugWIRE enabled by the server and the power cycled
};

std::ostream& operator<<(std::ostream& out, const Retry& retry) { return out << retry.name; }

class GdbLoadRetry : public LoadFixture, public ::testing::WithParamInterface<Retry> {};

// The fault used up, the next load in the same server programs the flash.
TEST_P(GdbLoadRetry, TheNextLoadPrograms) {
  std::vector<std::string> arguments{"--once"};
  std::vector<std::string> environment{std::string("MKII_SIM_FAULTS=") + GetParam().rules,
                                       "XDG_STATE_HOME=" + dir_.string()};
  if (GetParam().debugWire) {
    arguments.insert(arguments.end(), {"--device", "ATmega328P", "--enable-debugwire"});
    environment.front() += ",powercycle:0F@1";
    environment.emplace_back("MKII_SIM_DEVICE=ATmega328P");
  }
  server_.emplace(MKII_BINARY, dir_, arguments, environment);
  const std::optional<uint16_t> port = server_->Port();
  ASSERT_TRUE(port) << server_->Log();
  Client client(*port);
  ASSERT_TRUE(client.Connected());
  EXPECT_THAT(Load(client), testing::Optional(AllOf(StartsWith("E.load: "), HasSubstr(GetParam().expected))))
      << server_->Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a replugged emulator's attach
  EXPECT_EQ(Load(client), "OK") << server_->Log();
  EXPECT_EQ(Read(client, 0, kLoadPages * kPage), kImage);
}

// Before it listens the server reads memory (0x05) six times (the connect, the signature,
// then the fuses, lock byte and signature); a load reads the 504 pages it keeps and the
// EEPROM, erases (0x13), writes, and reads the pages back in programming mode.
INSTANTIATE_TEST_SUITE_P(
    Cells, GdbLoadRetry,
    ::testing::Values(Retry{"RefusedChipErase", "reply:13=A0", "the chip erase failed: the chip may have been erased"},
                      Retry{"LostChipEraseReply", "drop:13", "the chip may have been erased"},
                      Retry{"RefusedPageWrite", "reply:04=A0@4", "writing the flash failed with status"},
                      Retry{"ReplugAtThePageWrite", "replug:04@4", "the program written at 0x0-0xff but not at"},
                      Retry{"RefusedReadBack", "reply:05=A0@511", "reading the flash back failed"},
                      // Over debugWIRE the emulator erases and writes each page that changes.
                      Retry{"RefusedDebugWirePageWrite", "reply:04=A0@1", "failed", true}),
    [](const auto& cell) { return std::string(cell.param.name); });

}  // namespace
