// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/board_clock.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "devices/jtag_clock.h"

namespace mkii {
namespace {

constexpr uint32_t MHz(double value) { return static_cast<uint32_t>(value * 1e6 + 0.5); }

// A watch crystal's 32.768 kHz, which the low-frequency crystal oscillator is built for (the
// ATmega328P datasheet, "Low Frequency Crystal Oscillator"); a named "32kHz" is that crystal too.
constexpr FrequencyRange kWatchCrystal{32000, 33000};
// ATmega328P datasheet, "Full Swing Crystal Oscillator": 0.4 to 20 MHz.
constexpr FrequencyRange kFullSwing{MHz(0.4), MHz(20)};
// The low-power crystal oscillator's top range, which the device files leave open ("8.0- MHz"):
// the ATmega328P datasheet, "Low Power Crystal Oscillator", gives 8.0 to 16.0 MHz.
constexpr uint32_t kLowPowerTopHz = MHz(16);
// ATmega128 datasheet, "Crystal Oscillator", Table 6: with CKOPT unprogrammed the low, medium and
// high frequency settings run 0.4-0.9, 0.9-3.0 and 3.0-8.0 MHz; with CKOPT programmed each runs
// from 1.0 MHz to the part's top speed, 16 MHz on the ATmega8/16/32/64/128.
constexpr FrequencyRange kClassicLow{MHz(0.4), MHz(0.9)};
constexpr FrequencyRange kClassicMedium{MHz(0.9), MHz(3.0)};
constexpr FrequencyRange kClassicHigh{MHz(3.0), MHz(8.0)};
constexpr FrequencyRange kClassicFullSwing{MHz(1.0), MHz(16)};

// The device file's caption of the clock setting: "Ext. Crystal Osc. 8.0-    MHz; Start-up
// time ...".
std::string_view ClockCaption(const DeviceProfile& part, uint8_t lowFuse) {
  for (const NamedFieldInfo& field : part.namedFuseFields) {
    if (field.byte != 0 || (field.name != "SUT_CKSEL" && field.name != "CKSEL")) continue;
    const auto value =
        std::ranges::find(field.values, static_cast<uint8_t>(lowFuse & field.mask), &FieldChoiceInfo::value);
    if (value != field.values.end()) return value->text;
  }
  return {};
}

void SkipSpaces(std::string_view& text) {
  while (text.starts_with(' ')) text.remove_prefix(1);
}

std::optional<double> Number(std::string_view& text) {
  SkipSpaces(text);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

// "Crystal Osc. 0.4-0.9 MHz" and the open "Crystal Osc. 8.0-    MHz".
std::optional<FrequencyRange> CaptionRange(std::string_view caption) {
  constexpr std::string_view kLead = "Crystal Osc.";
  const size_t at = caption.find(kLead);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view text = caption.substr(at + kLead.size());
  const auto lowest = Number(text);
  SkipSpaces(text);
  if (!lowest || !text.starts_with('-')) return std::nullopt;
  text.remove_prefix(1);
  const auto highest = Number(text);
  SkipSpaces(text);
  if (!text.starts_with("MHz")) return std::nullopt;
  return FrequencyRange{MHz(*lowest), highest ? MHz(*highest) : std::max(kLowPowerTopHz, MHz(*lowest))};
}

std::optional<FrequencyRange> ClassicRange(std::string_view caption, bool ckoptProgrammed) {
  constexpr std::string_view kLead = "Crystal/Resonator ";
  const size_t at = caption.find(kLead);
  if (at == std::string_view::npos) return std::nullopt;
  if (ckoptProgrammed) return kClassicFullSwing;
  const std::string_view band = caption.substr(at + kLead.size());
  if (band.starts_with("Low")) return kClassicLow;
  if (band.starts_with("Medium")) return kClassicMedium;
  if (band.starts_with("High")) return kClassicHigh;
  return std::nullopt;
}

std::string Frequency(uint32_t hz) {
  char text[32];
  if (hz >= 1000000) {
    std::snprintf(text, sizeof text, "%g MHz", hz / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%g kHz", hz / 1e3);
  }
  return text;
}

}  // namespace

std::optional<BoardClock> ParseBoardClock(std::string_view text) {
  constexpr std::string_view kCrystal = "crystal";
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (std::ranges::equal(text, kCrystal, {}, lower)) return BoardClock{};
  if (const auto hz = ParseFrequencyHz(text)) return BoardClock{hz};
  return std::nullopt;
}

std::optional<BoardClock> BoardClockFromEnvironment() {
  const char* text = std::getenv(kTargetClockEnvironmentVariable);
  return text == nullptr ? std::nullopt : ParseBoardClock(text);
}

std::optional<FrequencyRange> CrystalRange(const DeviceProfile& part, std::span<const uint8_t> fuses) {
  if (fuses.empty()) return std::nullopt;
  const ClockSource source = ClockSourceOf(part, fuses[0]);
  if (source == ClockSource::LowFrequencyCrystal) return kWatchCrystal;
  if (source != ClockSource::Crystal) return std::nullopt;
  const std::string_view caption = ClockCaption(part, fuses[0]);
  if (caption.find("Full-swing") != std::string_view::npos || caption.find("Full Swing") != std::string_view::npos) {
    return kFullSwing;
  }
  if (const auto range = CaptionRange(caption)) return range;
  return ClassicRange(caption, FuseFieldProgrammed(part, "CKOPT", fuses));
}

std::optional<std::string> BoardClockMismatch(const DeviceProfile& part, std::span<const uint8_t> fuses,
                                              const BoardClock& board) {
  if (fuses.empty()) return "no low fuse to look at";
  const ClockSource source = ClockSourceOf(part, fuses[0]);
  if (source == ClockSource::ExternalClock) {
    if (board.hz) return std::nullopt;
    return std::string("a crystal does not drive the external clock input this setting selects");
  }
  if (!BoardClockVouchesFor(source)) return "the board's clock does not tell of this clock source";
  if (!board.hz) return std::nullopt;  // the user vouches for a crystal whose frequency is not told
  const auto range = CrystalRange(part, fuses);
  const std::string named = "the board's clock of " + Frequency(*board.hz);
  if (source == ClockSource::LowFrequencyCrystal && range) {
    if (*board.hz >= range->lowestHz && *board.hz <= range->highestHz) return std::nullopt;
    return named + " is not the 32.768 kHz watch crystal this setting is for";
  }
  if (!range) return named + " cannot be checked: the part's documents give no frequency range for this setting";
  if (*board.hz >= range->lowestHz && *board.hz <= range->highestHz) return std::nullopt;
  return named + " is outside the " + Frequency(range->lowestHz) + " to " + Frequency(range->highestHz) +
         " this crystal setting runs";
}

}  // namespace mkii
