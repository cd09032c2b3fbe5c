// SPDX-License-Identifier: GPL-3.0-or-later
// A GDB load against the simulator's fault rules, given to the server's process through
// MKII_SIM_FAULTS: each fault fails the load with an error, never OK, and the next load in
// the same server (the rule used up) programs the flash.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/gdbserver/gdbserver_fixture.h"
#include "tools/gdbserver/rsp_packet.h"

namespace {

using mkii::gdb::testing::Client;
using mkii::gdb::testing::ServerProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct LoadFault {
  const char* name;
  const char* rules;       // MKII_SIM_FAULTS
  const char* expected;    // in the load's error
  bool replugged = false;  // the emulator is unplugged and plugged back in
  bool debugWire = false;  // an ATmega328P, debugWIRE enabled by the server and the power cycled
};

std::ostream& operator<<(std::ostream& out, const LoadFault& fault) { return out << fault.name; }

// Two flash pages of bytes that need no escaping in a vFlashWrite.
std::string Image() {
  std::string image;
  for (int i = 0; i < 512; ++i) image.push_back(static_cast<char>('A' + i % 26));
  return image;
}

class GdbLoadFault : public ::testing::TestWithParam<LoadFault> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mkii-gdbload-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::optional<ServerProcess> server_;
};

// The load's last answer: vFlashDone's, or the first error before it.
std::optional<std::string> Load(Client& client, const std::string& image) {
  for (const std::string& packet : {std::string("vFlashErase:0,200"), "vFlashWrite:0:" + image}) {
    if (std::optional<std::string> reply = client.Ask(packet); reply != "OK") return reply;
  }
  return client.Ask("vFlashDone");
}

TEST_P(GdbLoadFault, FailsTheLoadAndTheNextLoadPrograms) {
  std::vector<std::string> arguments{"--once"};
  std::vector<std::string> environment{std::string("MKII_SIM_FAULTS=") + GetParam().rules};
  if (GetParam().debugWire) {
    arguments.insert(arguments.end(), {"--device", "ATmega328P", "--enable-debugwire"});
    environment.back() += ",powercycle:0F@1";
    environment.emplace_back("MKII_SIM_DEVICE=ATmega328P");
  }
  server_.emplace(MKII_BINARY, dir_, arguments, environment);
  const std::optional<uint16_t> port = server_->Port();
  ASSERT_TRUE(port) << server_->Log();
  Client client(*port);
  ASSERT_TRUE(client.Connected());
  const std::string image = Image();
  const std::optional<std::string> failed = Load(client, image);
  EXPECT_THAT(failed, testing::Optional(StartsWith("E."))) << server_->Log();
  EXPECT_THAT(failed, testing::Optional(HasSubstr(GetParam().expected))) << server_->Log();
  // A replugged emulator comes back without its mode: the server connects again first.
  if (GetParam().replugged) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the attach
  EXPECT_EQ(Load(client, image), "OK") << server_->Log();
  EXPECT_EQ(client.Ask("m0,200"), mkii::gdb::ToHex(std::string_view(image)));
}

// Before it listens the server writes memory (0x04) once and reads (0x05) six times (the
// connect, the signature, then the fuses, lock byte and signature); a load reads the 510 pages it keeps
// and the EEPROM, erases (0x13), writes the two pages and reads them back.
INSTANTIATE_TEST_SUITE_P(
    Cells, GdbLoadFault,
    ::testing::Values(
        LoadFault{"FailureCodeOnThePageWrite", "reply:04=A0@1",
                  "reads back differently: programming failed (the write failed with status"},
        LoadFault{"FailureCodeOnTheChipErase", "reply:13=A0", "the chip erase failed"},
        LoadFault{"UnplugAndReplugAtThePageWrite", "replug:04@1", "reading back the page at 0x0 failed", true},
        LoadFault{"FailedWriteOfThePageWrite", "failwrite:04@1",
                  "reads back differently: programming failed (the write failed with status"},
        LoadFault{"FailureCodeOnTheVerifyRead", "reply:05=A0@517", "reading back the page at 0x0 failed"},
        // Over debugWIRE the emulator erases and writes each page that changes.
        LoadFault{"FailureCodeOnADebugWirePageWrite", "reply:04=A0@1",
                  "reads back differently: programming failed (the write failed with status", false, true}),
    [](const auto& cell) { return std::string(cell.param.name); });

}  // namespace
