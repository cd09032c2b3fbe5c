// SPDX-License-Identifier: GPL-3.0-or-later
// The ISP packets a programming session sends carry the part's own serial programming values,
// as its device file's ISP_INTERFACE group gives them: the emulator sees them.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/callbacks.h"
#include "programming/cli_error.h"
#include "programming/programming_session.h"
#include "programming/target_access.h"
#include "tests/support/sim_fixture.h"

namespace mkii::cli {
namespace {

constexpr uint8_t kIspPacket = 0x2F;
constexpr size_t kCarried = 3;  // the carried command's id, after the packet's code and answer size

// The values as the device files write them (devices/atdf/<part>.atdf), typed in here so the
// generator is checked, not restated.
struct VendorValues {
  const char* part;
  std::vector<uint8_t> erase;   // eraseDelay, pollMethod
  std::vector<uint8_t> flash;   // mode (with the host's write-page bit), delay, cmd1-cmd3, pollVal1, pollVal2
  std::vector<uint8_t> eeprom;  // likewise
};

const VendorValues kParts[] = {
    {"ATmega128", {20, 0}, {0xA1, 10, 0x40, 0x4C, 0x20, 0xFF, 0x00}, {0x04, 20, 0xC0, 0x00, 0xA0, 0xFF, 0xFF}},
    {"ATmega8", {20, 0}, {0xA1, 10, 0x40, 0x4C, 0x20, 0xFF, 0x00}, {0x04, 20, 0xC0, 0x00, 0xA0, 0xFF, 0xFF}},
    {"ATmega328P", {45, 1}, {0xC1, 10, 0x40, 0x4C, 0x00, 0x00, 0x00}, {0xC1, 20, 0xC1, 0xC2, 0x00, 0x00, 0x00}},
    {"ATtiny85", {45, 1}, {0xC1, 10, 0x40, 0x4C, 0x00, 0x00, 0x00}, {0xC1, 5, 0xC1, 0xC2, 0x00, 0x00, 0x00}},
    {"ATtiny861", {10, 0}, {0xC1, 10, 0x40, 0x4C, 0x00, 0x00, 0x00}, {0xC1, 10, 0xC1, 0xC2, 0x00, 0x00, 0x00}},
};

// Every part's device file gives these for programming enable and for the reads.
const std::vector<uint8_t> kEnter{200, 100, 25, 32, 0, 0x53, 3};
constexpr uint8_t kReadAnswerIndex = 4;

class IspParametersTest : public testing::SimulatorTest {
 protected:
  // The carried commands the emulator saw, by id: the fields after the id (program commands:
  // the fields before the data).
  std::multimap<uint8_t, std::vector<uint8_t>> CarriedCommands() {
    std::multimap<uint8_t, std::vector<uint8_t>> carried;
    for (const auto& command : Commands()) {
      if (command.Code() != kIspPacket || command.body.size() <= kCarried) continue;
      const auto fields = command.body.begin() + kCarried + 1;
      carried.emplace(command.body[kCarried], std::vector<uint8_t>(fields, command.body.end()));
    }
    return carried;
  }
};

TEST_F(IspParametersTest, EveryPacketCarriesThePartsDeviceFileValues) {
  for (const VendorValues& vendor : kParts) {
    SCOPED_TRACE(vendor.part);
    const DeviceProfile* part = FindDeviceProfile(vendor.part);
    ASSERT_NE(part, nullptr);
    sim::EmulatorOptions options;
    options.profile = part;
    bench().Reset(options);
    SessionRequest request;
    request.via = ProgrammingInterface::Isp;
    request.ispClockKhz = 100;  // below a quarter of every factory clock here
    ProgrammingSession session(request);
    ASSERT_EQ(&session.Part(), part);
    ASSERT_EQ(EraseTargetChip(session), kStatusOk);
    const std::vector<uint8_t> page(part->flashPageSize, 0x5A);
    ASSERT_EQ(WriteTargetMemory(session, kMemoryFlash, 0, page), kStatusOk);
    // Across an EEPROM page's end: the paged parts take each page in a command of its own.
    const uint32_t at = part->eepromPageSize - 2;
    const std::vector<uint8_t> eeprom{1, 2, 3, 4, 5, 6};
    ASSERT_EQ(WriteTargetMemory(session, kMemoryEeprom, at, eeprom), kStatusOk);
    std::vector<uint8_t> back(eeprom.size());
    ASSERT_EQ(ReadTargetMemory(session, kMemoryEeprom, at, back), kStatusOk);
    EXPECT_EQ(back, eeprom);
    std::vector<uint8_t> one(1);
    ASSERT_EQ(ReadTargetMemory(session, kMemoryFuses, 0, one), kStatusOk);
    ASSERT_EQ(ReadTargetMemory(session, kMemoryLockBits, 0, one), kStatusOk);
    session.Close();

    const auto carried = CarriedCommands();
    const auto fields = [&](uint8_t id, size_t count) {
      std::vector<std::vector<uint8_t>> all;
      for (auto [it, end] = carried.equal_range(id); it != end; ++it) {
        all.emplace_back(it->second.begin(), it->second.begin() + std::min(count, it->second.size()));
      }
      return all;
    };
    using Sent = std::vector<std::vector<uint8_t>>;
    EXPECT_EQ(fields(0x10, kEnter.size()), Sent{kEnter});
    EXPECT_EQ(fields(0x12, 2), Sent{vendor.erase});
    // Program commands: the two count bytes, then the values.
    for (const auto& flash : fields(0x13, 9)) EXPECT_EQ(std::vector(flash.begin() + 2, flash.end()), vendor.flash);
    const auto eepromCommands = fields(0x15, 9);
    ASSERT_FALSE(eepromCommands.empty());
    for (const auto& command : eepromCommands) {
      EXPECT_EQ(std::vector(command.begin() + 2, command.end()), vendor.eeprom);
    }
    const bool paged = vendor.eeprom[0] & 0x01;
    EXPECT_EQ(eepromCommands.size(), paged ? 2u : 1u) << "paged: two bytes to the page's end, then a page of four";
    for (const uint8_t read : {uint8_t{0x18}, uint8_t{0x1A}, uint8_t{0x1B}}) {
      const auto reads = fields(read, 1);
      ASSERT_FALSE(reads.empty()) << int{read};
      for (const auto& index : reads) EXPECT_EQ(index, std::vector<uint8_t>{kReadAnswerIndex}) << int{read};
    }
  }
}

// A part without ISP has no serial programming values: --isp with it is refused before
// anything is sent to the part, with what is wrong.
TEST_F(IspParametersTest, APartWithoutIspIsRefusedOverIsp) {
  SessionRequest request;
  request.via = ProgrammingInterface::Isp;
  request.device = FindDeviceProfile("ATmega406");
  ASSERT_NE(request.device, nullptr);
  try {
    ProgrammingSession session(request);
    FAIL() << "opened a session over ISP";
  } catch (const CliError& error) {
    EXPECT_STREQ(error.what(), "the ATmega406 has no ISP interface");
  }
  for (const auto& command : Commands()) EXPECT_NE(command.Code(), kIspPacket);
}

// Detection sends programming enable and the signature reads before it knows the part: with
// the values every part's device file shares.
TEST(IspParameters, EveryPartSharesTheValuesDetectionSends) {
  for (const DeviceProfile& part : AllDeviceProfiles()) {
    SCOPED_TRACE(std::string(part.name));
    EXPECT_EQ(part.isp != nullptr, part.Has(kInterfaceIsp));
    if (part.isp == nullptr) continue;
    const IspParameters& isp = *part.isp;
    EXPECT_EQ((std::vector<uint8_t>{isp.timeoutMs, isp.stabiliseDelayMs, isp.commandDelayMs, isp.syncLoops,
                                    isp.byteDelayMs, isp.pollValue, isp.pollIndex}),
              kEnter);
    EXPECT_EQ(isp.signaturePollIndex, kReadAnswerIndex);
  }
}

}  // namespace
}  // namespace mkii::cli
