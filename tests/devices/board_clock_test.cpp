// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/board_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/fuse_bits.h"

namespace mkii {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
using Fuses = std::vector<uint8_t>;

TEST(BoardClock, IsAFrequencyOrTheWordCrystal) {
  EXPECT_THAT(ParseBoardClock("16MHz"), Optional(::testing::Field(&BoardClock::hz, Optional(16000000u))));
  EXPECT_THAT(ParseBoardClock("Crystal"), Optional(::testing::Field(&BoardClock::hz, std::nullopt)));
  EXPECT_EQ(ParseBoardClock("16"), std::nullopt);
  EXPECT_EQ(ParseBoardClock("crystals"), std::nullopt);
}

struct RangeCase {
  const char* part;
  std::vector<uint8_t> fuses;
  std::optional<FrequencyRange> range;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.part << " " << ::testing::PrintToString(c.fuses); }

class CrystalRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(CrystalRangeTest, FollowsTheClockSetting) {
  const RangeCase& c = GetParam();
  const auto range = CrystalRange(*FindDeviceProfile(c.part), c.fuses);
  ASSERT_EQ(range.has_value(), c.range.has_value());
  if (range) {
    EXPECT_EQ(range->lowestHz, c.range->lowestHz);
    EXPECT_EQ(range->highestHz, c.range->highestHz);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrystalRangeTest,
    ::testing::Values(RangeCase{"ATmega328P", {0xFF, 0xD9, 0xFF}, FrequencyRange{8000000, 16000000}},  // Arduino
                      RangeCase{"ATmega328P", {0xF9, 0xD9, 0xFF}, FrequencyRange{400000, 900000}},
                      RangeCase{"ATmega328P", {0xF7, 0xD9, 0xFF}, FrequencyRange{400000, 20000000}},  // full swing
                      RangeCase{"ATmega328P", {0xE4, 0xD9, 0xFF}, FrequencyRange{32000, 33000}},      // watch crystal
                      RangeCase{"ATmega328P", {0x62, 0xD9, 0xFF}, std::nullopt},                      // internal RC
                      RangeCase{"ATmega128", {0xEF, 0x99, 0xFD}, FrequencyRange{3000000, 8000000}},
                      RangeCase{"ATmega128", {0xEF, 0x89, 0xFD}, FrequencyRange{1000000, 16000000}},  // CKOPT
                      RangeCase{"ATmega128", {0xEB, 0x99, 0xFD}, FrequencyRange{400000, 900000}}));

// The guard lets a crystal's fuses through once the board's clock is named, and only a clock
// that the setting runs; an external clock takes a frequency, not the word crystal.
TEST(BoardClock, LetsTheGuardPassACrystalTheBoardHas) {
  const PartBits& bits = *FindPartBits("ATmega328P");
  const std::vector<uint8_t> factory{0x62, 0xD9, 0xFF};
  const std::vector<uint8_t> arduino{0xFF, 0xD9, 0xFF};
  const BoardClock mhz16{16000000};
  const auto isp = ProgrammingInterface::Isp;
  EXPECT_THAT(FuseWriteHazards(bits, factory, arduino, isp), ElementsAre(HasSubstr("ISP cannot reach it")));
  EXPECT_TRUE(BoardClockConcerns(bits, factory, arduino));
  EXPECT_THAT(FuseWriteHazards(bits, factory, arduino, isp, mhz16), IsEmpty());
  EXPECT_THAT(FuseWriteHazards(bits, factory, arduino, isp, BoardClock{}), IsEmpty());
  EXPECT_THAT(FuseWriteHazards(bits, factory, arduino, isp, BoardClock{20000000}),
              ElementsAre(HasSubstr("the board's clock of 20 MHz is outside the 8 MHz to 16 MHz")));
  EXPECT_THAT(FuseWriteHazards(bits, factory, Fuses{0xE4, 0xD9, 0xFF}, isp, mhz16),
              ElementsAre(HasSubstr("is not the 32.768 kHz watch crystal")));
  EXPECT_THAT(FuseWriteHazards(bits, factory, Fuses{0xE0, 0xD9, 0xFF}, isp, mhz16), IsEmpty());  // external clock
  EXPECT_THAT(FuseWriteHazards(bits, factory, Fuses{0xE0, 0xD9, 0xFF}, isp, BoardClock{}),
              ElementsAre(HasSubstr("a crystal does not drive the external clock input")));
  // An RC network's speed is its parts': naming a clock does not vouch for it.
  const PartBits& m128 = *FindPartBits("ATmega128");
  const std::vector<uint8_t> m128Factory{0xE1, 0x99, 0xFD};
  EXPECT_THAT(FuseWriteHazards(m128, m128Factory, Fuses{0xE5, 0x99, 0xFD}, ProgrammingInterface::Jtag, mhz16),
              ElementsAre(HasSubstr("JTAG cannot reach it")));
  EXPECT_FALSE(BoardClockConcerns(m128, m128Factory, Fuses{0xE5, 0x99, 0xFD}));
  EXPECT_THAT(FuseWriteHazards(m128, m128Factory, Fuses{0xEF, 0x99, 0xFD}, ProgrammingInterface::Jtag, mhz16),
              ElementsAre(HasSubstr("outside the 3 MHz to 8 MHz")));
  EXPECT_THAT(FuseWriteHazards(m128, m128Factory, Fuses{0xEF, 0x89, 0xFD}, ProgrammingInterface::Jtag, mhz16),
              IsEmpty());
}

}  // namespace
}  // namespace mkii
