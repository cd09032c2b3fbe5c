// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The chip's configuration: the bytes the emulator serves only in programming mode, where
// entering and leaving it resets the target.

#include <array>
#include <cstdint>
#include <vector>

namespace mkii {

struct ChipConfiguration {
  std::vector<uint8_t> fuses;  // low, high, extended (when the part has one)
  uint8_t lock = 0xFF;
  std::array<uint8_t, 3> signature{};
  bool fusesKnown = true;  // false over debugWIRE, unless ISP read them before it started
};

}  // namespace mkii
