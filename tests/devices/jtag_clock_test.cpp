// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/jtag_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "devices/device_profiles.h"

namespace mkii {
namespace {

TEST(JtagClock, SettingsDecodeToTheirClocks) {
  EXPECT_EQ(JtagClockHz(0), 6400000u);
  EXPECT_EQ(JtagClockHz(1), 2800000u);
  EXPECT_EQ(JtagClockHz(2), 2675000u);
  EXPECT_EQ(JtagClockHz(5), 1070000u);
  EXPECT_EQ(JtagClockHz(255), 20980u);
  for (unsigned setting = 1; setting < 256; ++setting) {
    EXPECT_LT(JtagClockHz(static_cast<uint8_t>(setting)), JtagClockHz(static_cast<uint8_t>(setting - 1))) << setting;
  }
}

// The debug setting is the fastest one below a quarter of the target's clock.
TEST(JtagClock, DebugSettingIsTheFastestBelowAQuarterOfTheTargetClock) {
  for (uint32_t hz : {16000u, 84000u, 128000u, 1000000u, 2000000u, 8000000u, 11059200u, 16000000u, 30000000u}) {
    SCOPED_TRACE(hz);
    const uint8_t setting = DebugJtagClockSetting(hz);
    if (setting == kSlowestJtagClockSetting && !DebugClockReliable(setting, hz)) continue;  // too slow for any
    EXPECT_TRUE(DebugClockReliable(setting, hz));
    if (setting > 0) {
      EXPECT_FALSE(DebugClockReliable(static_cast<uint8_t>(setting - 1), hz));
    }
  }
  EXPECT_EQ(DebugJtagClockSetting(1000000), 22);  // 243 kHz
  EXPECT_FALSE(DebugClockReliable(DebugJtagClockSetting(16000), 16000));
}

// SCK high and low at least 2 of the target's clocks below 12 MHz, 3 from 12 MHz on.
TEST(JtagClock, IspClockIsTheFastestTheTargetClockAllows) {
  struct Case {
    uint32_t targetHz;
    uint32_t sckHz;
  };
  const Case cases[] = {
      {1000000, 243181},   {8000000, 1783333},  {11059200, 2675000}, {11999999, 2800000},
      {12000000, 1783333}, {16000000, 1783333}, {20000000, 2800000}, {128000, 31845},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targetHz);
    const uint8_t setting = IspClockSetting(c.targetHz);
    EXPECT_EQ(JtagClockHz(setting), c.sckHz);
    EXPECT_TRUE(IspClockFollowed(setting, c.targetHz));
    EXPECT_FALSE(IspClockFollowed(static_cast<uint8_t>(setting - 1), c.targetHz));
  }
}

TEST(JtagClock, FrequenciesAreReadWithTheirUnit) {
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"16MHz", 16000000},      {"8000kHz", 8000000},     {"7.3728 MHz", 7372800}, {"32768hz", 32768},
      {"16mhz", 16000000},      {"16", std::nullopt},     {"MHz", std::nullopt},   {"-8MHz", std::nullopt},
      {"16 GHz", std::nullopt}, {"200MHz", std::nullopt}, {"0Hz", std::nullopt},   {"1e6Hz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, hz] : cases) EXPECT_EQ(ParseFrequencyHz(text), hz) << text;
}

TEST(JtagClock, TargetClockFollowsTheFusesWhereThePartMakesIt) {
  struct Case {
    const char* part;
    uint8_t lowFuse;
    std::optional<uint32_t> hz;
  };
  const Case cases[] = {
      {"ATmega128", 0xE1, 1000000},  // factory: calibrated RC at 1 MHz
      {"ATmega128", 0xE2, 2000000},      {"ATmega128", 0xE4, 8000000}, {"ATmega128", 0xEF, std::nullopt},  // crystal
      {"ATmega128", 0xE0, std::nullopt},                              // external clock
      {"ATmega644", 0x62, 1000000},                                   // factory: 8 MHz RC divided by 8
      {"ATmega644", 0xE2, 8000000},      {"ATmega644", 0x63, 16000},  // 128 kHz RC divided by 8
      {"ATmega644", 0xFF, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part) + " " + std::to_string(c.lowFuse));
    const DeviceProfile* part = FindDeviceProfile(c.part);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(TargetClockHz(*part, c.lowFuse), c.hz);
  }
}

}  // namespace
}  // namespace mkii
