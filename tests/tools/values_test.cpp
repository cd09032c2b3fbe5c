// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/values.h"

#include <gtest/gtest.h>

#include "programming/cli_error.h"
#include "programming/programming_session.h"

namespace mkii::cli {
namespace {

struct NumberCase {
  const char* text;
  std::optional<uint64_t> value;
};

TEST(Values, TakeHexBinaryAndDecimalButNoOctal) {
  const NumberCase cases[] = {{"0xE4", 228},
                              {"0XE4", 228},
                              {"228", 228},
                              {"0b11100100", 228},
                              {"0B11100100", 228},
                              {"010", 10},
                              {"0", 0},
                              {"0x0", 0},
                              {"E4", std::nullopt},
                              {"0x", std::nullopt},
                              {"0b", std::nullopt},
                              {"0b102", std::nullopt},
                              {"-1", std::nullopt},
                              {"+1", std::nullopt},
                              {"1e3", std::nullopt},
                              {"", std::nullopt},
                              {" 1", std::nullopt},
                              {"12 ", std::nullopt},
                              {"0x1FFFFFFFFFFFFFFFF", std::nullopt}};
  for (const NumberCase& c : cases) EXPECT_EQ(ParseNumber(c.text), c.value) << c.text;
  EXPECT_EQ(ParseNumber("256", 0xFF), std::nullopt);
  EXPECT_EQ(ParseBytes({"0xE4", "228", "0b11100100"}), (std::vector<uint8_t>{228, 228, 228}));
  try {
    ParseByte("0x100");
    FAIL() << "0x100 is no byte";
  } catch (const CliError& error) {
    EXPECT_EQ(error.ExitStatus(), kExitUsage);
    EXPECT_STREQ(error.what(), "\"0x100\" is not a byte value (0 to 255 as 0xE4, 0b11100100 or 228)");
  }
}

TEST(Values, JtagClockSettingsStayAtOrBelowTheAskedClock) {
  EXPECT_EQ(JtagClockSetting(kDefaultJtagClockKhz), 0);  // programming: the fastest step
  EXPECT_EQ(JtagClockSetting(250), 22);                  // 243 kHz
  EXPECT_EQ(JtagClockSetting(UINT32_MAX), 0);
  EXPECT_EQ(JtagClockSetting(2000), 3);  // 1783 kHz for a part at 8 MHz
  EXPECT_EQ(JtagClockSetting(6400), 0);
  EXPECT_EQ(JtagClockSetting(2800), 1);
  EXPECT_EQ(JtagClockSetting(kSlowestJtagClockKhz), 255);
  for (uint32_t kHz = kSlowestJtagClockKhz; kHz < 2800; kHz += 7) {
    EXPECT_LE(JtagClockKhz(JtagClockSetting(kHz)), kHz) << kHz;
  }
}

}  // namespace
}  // namespace mkii::cli
