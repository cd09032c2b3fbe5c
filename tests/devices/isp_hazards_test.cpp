// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/isp_hazards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace mkii {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

struct IspCase {
  const char* part;
  std::vector<uint8_t> wanted;  // over the part's factory fuses
  std::vector<std::string> hazards;
};

void PrintTo(const IspCase& c, std::ostream* os) { *os << c.part << " " << ::testing::PrintToString(c.wanted); }

std::vector<uint8_t> FactoryFuses(const DeviceProfile& part) {
  std::vector<uint8_t> fuses{part.lowFuse, part.highFuse, part.extendedFuse};
  fuses.resize(part.FuseCount());
  return fuses;
}

class IspFuseWriteHazardsTest : public ::testing::TestWithParam<IspCase> {};

TEST_P(IspFuseWriteHazardsTest, FindsWhatCutsIspOff) {
  const IspCase& c = GetParam();
  const PartBits* bits = FindPartBits(c.part);
  ASSERT_NE(bits, nullptr);
  const auto hazards =
      FuseWriteHazards(*bits, FactoryFuses(*FindDeviceProfile(c.part)), c.wanted, ProgrammingInterface::Isp);
  ASSERT_THAT(hazards, SizeIs(c.hazards.size()));
  for (size_t i = 0; i < hazards.size(); ++i) EXPECT_THAT(hazards[i], HasSubstr(c.hazards[i]));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IspFuseWriteHazardsTest,
    ::testing::Values(IspCase{"ATmega128", {0xE1, 0x99, 0xFD}, {}},  // factory
                      IspCase{"ATmega128",
                              {0xE1, 0xB9, 0xFD},
                              {
                                  "SPIEN",
                              }},                                                      // ISP off
                      IspCase{"ATmega128", {0xEF, 0x99, 0xFD}, {"ISP cannot reach"}},  // crystal
                      IspCase{"ATmega128", {0xE1, 0xD9, 0xFD}, {"JTAGEN"}},            // JTAG still counts
                      IspCase{"ATmega325", {0x62, 0x99, 0xFE}, {"RSTDISBL"}},          // reset pin is I/O
                      IspCase{"ATmega325", {0x60, 0xB9, 0xFE}, {"SPIEN", "RSTDISBL", "external clock"}}));

TEST(ResetPinHazards, RstdisblIsGuardedOverJtagToo) {
  const PartBits* bits = FindPartBits("ATmega325");
  const std::array<uint8_t, 3> factory{0x62, 0x99, 0xFF};
  const std::array<uint8_t, 3> resetOff{0x62, 0x99, 0xFE};
  EXPECT_THAT(FuseWriteHazards(*bits, factory, resetOff), ElementsAre(HasSubstr("high-voltage programming")));
  EXPECT_THAT(FuseWriteHazards(*bits, factory, factory), IsEmpty());
}

// DWEN as the debugWIRE parts have it, in the high fuse beside RSTDISBL and SPIEN.
TEST(ResetPinHazards, DwenTakesTheResetPinFromIsp) {
  const std::array<FuseField, 3> fields{{{"RSTDISBL", 1, 0x80, {}}, {"DWEN", 1, 0x40, {}}, {"SPIEN", 1, 0x20, {}}}};
  const PartBits withFields{"a debugWIRE part", fields, {}, {}, {}};
  const std::array<uint8_t, 2> factory{0x62, 0xD9};
  EXPECT_THAT(IspFuseWriteHazards(withFields, factory, factory), IsEmpty());
  const std::array<uint8_t, 2> dwen{0x62, 0x99};
  EXPECT_THAT(IspFuseWriteHazards(withFields, factory, dwen), ElementsAre(HasSubstr("DWEN would be programmed")));
  const std::array<uint8_t, 2> all{0x62, 0x39};
  EXPECT_THAT(ResetPinHazards(withFields, all), ElementsAre(HasSubstr("RSTDISBL"), HasSubstr("DWEN")));
}

}  // namespace
}  // namespace mkii

namespace mkii {
namespace {

// The factory's values are all named: the reserved check never refuses a fresh part's.
TEST(ReservedValueHazards, EveryPartsFactoryFusesAreNamed) {
  for (const DeviceProfile& part : AllDeviceProfiles()) {
    const PartBits* bits = FindPartBits(part.name);
    ASSERT_NE(bits, nullptr) << part.name;
    EXPECT_THAT(ReservedValueHazards(*bits, FactoryFuses(part)), IsEmpty()) << part.name;
  }
}

TEST(ReservedValueHazards, NameTheFieldOrTheBitsOfNoField) {
  const PartBits& m644p = *FindPartBits("ATmega644P");
  EXPECT_THAT(ReservedValueHazards(m644p, std::vector<uint8_t>{0x62, 0x99, 0xF8}),
              ElementsAre("BODLEVEL 000 is reserved: the part's documents do not name that value"));
  const PartBits& m128 = *FindPartBits("ATmega128");
  EXPECT_THAT(ReservedValueHazards(m128, std::vector<uint8_t>{0xE1, 0x99, 0x00}),
              ElementsAre(HasSubstr("the bits 0xFC of the extended fuse 0x00 belong to no fuse")));
  EXPECT_THAT(
      FuseWriteHazards(m128, FactoryFuses(*FindDeviceProfile("ATmega128")), std::vector<uint8_t>{0xE1, 0x99, 0x00}),
      SizeIs(1));
}

struct IspClockCase {
  uint8_t low;     // the ATmega328P's low fuse
  uint32_t sckHz;  // the run's ISP clock
  const char* hazard;
};

TEST(IspClockHazards, NameTheIspClockASlowerPartNeeds) {
  const DeviceProfile& part = *FindDeviceProfile("ATmega328P");
  const IspClockCase cases[] = {
      {0x62, 243181, nullptr},                         // factory: 1 MHz
      {0xE3, 243181, "write it with --isp-clock 31"},  // 128 kHz
      {0xE3, 30924, nullptr},
      {0x63, 243181, "no ISP clock of the emulator is that slow (the slowest is 21 kHz)"},  // 16 kHz
      {0xE0, 243181, nullptr},  // an external clock: only the board knows its speed
  };
  for (const IspClockCase& c : cases) {
    const auto hazards = IspClockHazards(part, std::vector<uint8_t>{c.low, 0xD9, 0xFF}, c.sckHz);
    if (c.hazard == nullptr) {
      EXPECT_THAT(hazards, IsEmpty()) << int{c.low};
    } else {
      EXPECT_THAT(hazards, ElementsAre(HasSubstr(c.hazard))) << int{c.low};
    }
  }
}

}  // namespace
}  // namespace mkii
