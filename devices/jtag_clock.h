// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The emulator's JTAG clock (parameter 0x07, one byte) and the clock a target allows.
//
// The setting: 0 is 6.4 MHz, 1 is 2.8 MHz, 2 to 255 are 5.35 MHz divided by the setting
// (2.675 MHz down to 21 kHz), from the protocol facts (assumed: see there).
//
// The user guide: for debugging, TCK must be less than a quarter of the target's clock; for
// programming, TCK is limited by the part's maximum frequency rating, not its actual clock.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "devices/device_profiles.h"
#include "protocol/protocol_facts.h"

namespace mkii {

inline constexpr uint8_t kFastestJtagClockSetting = 0;
inline constexpr uint8_t kSlowestJtagClockSetting = 255;
// A debugger host's explicit debug clock for the agent's Connect, in kHz (mkii gdbserver -B).
inline constexpr char kDebugClockEnvironmentVariable[] = "MKII_DEBUG_CLOCK_KHZ";
// The board's clock, for a part whose fuses select a clock from the board (a frequency with
// its unit, as ParseFrequencyHz reads it; mkii --target-clock).
inline constexpr char kTargetClockEnvironmentVariable[] = "MKII_TARGET_CLOCK";

// The setting the debug session of the agent's Connect has always used: about 1 MHz.
inline constexpr uint8_t kDefaultDebugJtagClockSetting = protocol::kJtagClockDebugSetting.Byte();

constexpr uint32_t JtagClockHz(uint8_t setting) {
  if (setting == 0) return protocol::kJtagClockSetting0Hz.value;
  if (setting == 1) return protocol::kJtagClockSetting1Hz.value;
  return protocol::kJtagClockDividendHz.value / setting;
}

// The fastest setting whose clock is at most hz (the slowest setting below its clock).
constexpr uint8_t JtagClockSettingAtMost(uint32_t hz) {
  for (unsigned setting = 0; setting < kSlowestJtagClockSetting; ++setting) {
    if (JtagClockHz(static_cast<uint8_t>(setting)) <= hz) return static_cast<uint8_t>(setting);
  }
  return kSlowestJtagClockSetting;
}

// The fastest setting that debugs a target at this clock reliably: below a quarter of it.
// A target slower than four times the slowest clock gets the slowest, which fails.
constexpr uint8_t DebugJtagClockSetting(uint32_t targetHz) {
  return targetHz / 4 == 0 ? kSlowestJtagClockSetting : JtagClockSettingAtMost(targetHz / 4 - 1);
}

// Whether a target at targetHz follows the OCD at this setting.
constexpr bool DebugClockReliable(uint8_t setting, uint32_t targetHz) {
  return uint64_t{JtagClockHz(setting)} * 4 < targetHz;
}

// The ISP clock (SCK) has the same settings. The datasheets' serial programming
// characteristics: SCK high and low each at least 2 CPU clocks for a clock below 12 MHz, at
// least 3 from 12 MHz on, so SCK is at most a quarter (a sixth) of the target's clock.
inline constexpr uint32_t kIspThreeClockRuleHz = 12000000;
constexpr uint32_t IspTargetClocksPerSck(uint32_t targetHz) { return targetHz < kIspThreeClockRuleHz ? 4 : 6; }

// Whether a target at targetHz follows SCK at this setting.
constexpr bool IspClockFollowed(uint8_t setting, uint32_t targetHz) {
  return uint64_t{JtagClockHz(setting)} * IspTargetClocksPerSck(targetHz) <= targetHz;
}

// The fastest SCK setting a target at targetHz follows (the slowest where none does).
constexpr uint8_t IspClockSetting(uint32_t targetHz) {
  return JtagClockSettingAtMost(targetHz / IspTargetClocksPerSck(targetHz));
}

// A clock frequency with its unit, as a user writes it: "16MHz", "7.3728 MHz", "8000kHz",
// "32768Hz" (unit in any case). None for anything else, or outside 1 Hz to 100 MHz.
inline std::optional<uint32_t> ParseFrequencyHz(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::string_view unit = text.substr(static_cast<size_t>(end - text.data()));
  if (unit.starts_with(' ')) unit.remove_prefix(1);
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  double scale = 1;
  for (const std::string_view name : {"hz", "khz", "mhz"}) {
    if (std::ranges::equal(unit, name, {}, lower)) {
      const double hz = std::round(value * scale);
      if (hz < 1 || hz > 100e6) return std::nullopt;
      return static_cast<uint32_t>(hz);
    }
    scale *= 1000;
  }
  return std::nullopt;
}

// The target's clock as its low fuse selects it, where the part's own oscillators make it;
// none for a clock from the board (crystal, external clock or RC), whose speed only the
// board knows. The calibrated RC oscillator runs at the speed the part table gives for the
// CKSEL value (1, 2, 4 or 8 MHz on the ATmega16, 32, 64 and 128 class of part, 9.6 or 4.8 MHz
// on the ATtiny13, 4 or 8 MHz on the ATtiny2313 family, 8 MHz elsewhere); CKDIV8 divides by 8
// where the part has it.
inline std::optional<uint32_t> TargetClockHz(const DeviceProfile& part, uint8_t lowFuse) {
  const FuseFieldInfo* cksel = FindFuseField(part, "CKSEL");
  if (cksel == nullptr || cksel->byte != 0 || cksel->mask == 0) return std::nullopt;
  uint32_t hz = 0;
  switch (ClockSourceOf(part, lowFuse)) {
    case ClockSource::CalibratedRc: {
      const unsigned value = (lowFuse & cksel->mask) >> std::countr_zero(cksel->mask);
      hz = value < part.rcKhz.size() && part.rcKhz[value] != 0 ? part.rcKhz[value] * 1000u : 8000000u;
      break;
    }
    case ClockSource::Rc128kHz:
      hz = 128000;
      break;
    default:
      return std::nullopt;
  }
  const FuseFieldInfo* ckdiv8 = FindFuseField(part, "CKDIV8");
  if (ckdiv8 != nullptr && ckdiv8->byte == 0 && (lowFuse & ckdiv8->mask) == 0) hz /= 8;
  return hz;
}

}  // namespace mkii
