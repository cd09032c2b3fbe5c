// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The board's clock as the user names it, and whether it runs the clock source that the low
// fuse selects from the board: what lets the lock-out guard accept a crystal's fuses, which it
// cannot know the board has.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "devices/device_profiles.h"

namespace mkii {

struct BoardClock {
  std::optional<uint32_t> hz;  // nothing: a crystal whose frequency was not told
};

// "16MHz", "8000kHz" (as ParseFrequencyHz reads them), or "crystal" in any case; nothing for
// anything else.
std::optional<BoardClock> ParseBoardClock(std::string_view text);

// The board's clock that the environment names (MKII_TARGET_CLOCK); nothing when unset or not
// a clock.
std::optional<BoardClock> BoardClockFromEnvironment();

struct FrequencyRange {
  uint32_t lowestHz;
  uint32_t highestHz;
};

// The frequencies the part's crystal oscillator runs with the setting that the fuses select
// (on the ATmega16/32/64/128 class the high fuse's CKOPT counts); nothing for another clock
// source, or where the documents give no range.
std::optional<FrequencyRange> CrystalRange(const DeviceProfile& part, std::span<const uint8_t> fuses);

// The clock sources from the board that a named board clock vouches for: a crystal and an
// external clock (an external RC network's speed is its parts', not a clock the user names).
constexpr bool BoardClockVouchesFor(ClockSource source) {
  return source == ClockSource::Crystal || source == ClockSource::LowFrequencyCrystal ||
         source == ClockSource::ExternalClock;
}

// Why the board's clock cannot run the part with the clock source the fuses select (one that
// BoardClockVouchesFor); nothing when it can.
std::optional<std::string> BoardClockMismatch(const DeviceProfile& part, std::span<const uint8_t> fuses,
                                              const BoardClock& board);

}  // namespace mkii
