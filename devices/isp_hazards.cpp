// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/isp_hazards.h"

#include <algorithm>
#include <optional>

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
                                             std::span<const uint8_t> wanted) {
  std::vector<std::string> hazards;
  if (Programmed(part, "SPIEN", wanted) == false) {
    hazards.push_back(
        "SPIEN would be unprogrammed: serial (ISP) programming, the interface this run uses, would be "
        "disabled");
  }
  const auto resetPin = ResetPinHazards(part, wanted);
  hazards.insert(hazards.end(), resetPin.begin(), resetPin.end());
  const auto clock = ClockHazards(part, current, wanted, "ISP");
  hazards.insert(hazards.end(), clock.begin(), clock.end());
  return hazards;
}

}  // namespace mkii
