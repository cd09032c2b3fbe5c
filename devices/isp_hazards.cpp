// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/isp_hazards.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "devices/jtag_clock.h"

namespace mkii {
namespace {

// A bit is programmed when it is 0.
std::optional<bool> Programmed(const PartBits& part, std::string_view name, std::span<const uint8_t> fuses) {
  const auto field = std::ranges::find(part.fuses, name, &FuseField::name);
  if (field == part.fuses.end() || field->byte >= fuses.size()) return std::nullopt;
  return (fuses[field->byte] & field->mask) == 0;
}

}  // namespace

std::vector<std::string> ResetPinHazards(const PartBits& part, std::span<const uint8_t> wanted) {
  std::vector<std::string> hazards;
  if (Programmed(part, "RSTDISBL", wanted).value_or(false)) {
    hazards.push_back(
        "RSTDISBL would be programmed: the reset pin would become an I/O pin, which ends ISP and "
        "debugWIRE alike; only high-voltage programming undoes it");
  }
  if (Programmed(part, "DWEN", wanted).value_or(false)) {
    hazards.push_back(
        "DWEN would be programmed: from the next power cycle debugWIRE holds the reset pin, and ISP "
        "works again only after a debugger has left debugWIRE");
  }
  return hazards;
}

std::vector<std::string> IspFuseWriteHazards(const PartBits& part, std::span<const uint8_t> current,
                                             std::span<const uint8_t> wanted, const std::optional<BoardClock>& board) {
  std::vector<std::string> hazards;
  if (Programmed(part, "SPIEN", wanted) == false) {
    hazards.push_back(
        "SPIEN would be unprogrammed: serial (ISP) programming, the interface this run uses, would be "
        "disabled");
  }
  const auto resetPin = ResetPinHazards(part, wanted);
  hazards.insert(hazards.end(), resetPin.begin(), resetPin.end());
  const auto clock = ClockHazards(part, current, wanted, "ISP", board);
  hazards.insert(hazards.end(), clock.begin(), clock.end());
  return hazards;
}

std::vector<std::string> IspClockHazards(const DeviceProfile& part, std::span<const uint8_t> wanted,
                                         uint32_t ispClockHz) {
  if (wanted.empty()) return {};
  const std::optional<uint32_t> targetHz = TargetClockHz(part, wanted[0]);
  constexpr uint64_t kTargetClocksPerSck = 4;
  if (!targetHz || uint64_t{ispClockHz} * kTargetClocksPerSck <= *targetHz) return {};
  const uint8_t fitting = JtagClockSettingAtMost(static_cast<uint32_t>(*targetHz / kTargetClocksPerSck));
  const uint32_t fittingHz = JtagClockHz(fitting);
  char text[320];
  const int at = std::snprintf(text, sizeof text,
                               "the low fuse 0x%02X runs the part at %u kHz, too slow for the ISP clock of %u kHz this "
                               "run uses (ISP needs at most a quarter of the part's clock): ",
                               wanted[0], *targetHz / 1000, ispClockHz / 1000);
  if (fittingHz * kTargetClocksPerSck <= *targetHz) {
    std::snprintf(text + at, sizeof text - static_cast<size_t>(at),
                  "write it with --isp-clock %u, which every later ISP run then needs too", fittingHz / 1000);
  } else {
    std::snprintf(text + at, sizeof text - static_cast<size_t>(at),
                  "no ISP clock of the emulator is that slow (the slowest is %u kHz), so ISP could not reach "
                  "the part again",
                  (JtagClockHz(kSlowestJtagClockSetting) + 500) / 1000);
  }
  return {text};
}

}  // namespace mkii
