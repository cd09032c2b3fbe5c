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
