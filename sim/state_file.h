// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The simulated target's non-volatile memories on disk, so that what one process programs
// the next one finds. Written atomically (temporary file, then rename).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_profiles.h"

namespace mkii::sim {

struct NonVolatileState {
  std::vector<uint8_t> flash;
  std::vector<uint8_t> eeprom;
  std::vector<uint8_t> fuses;
  uint8_t lock = 0xFF;
  uint8_t boardClocks = 0;  // BoardClockBit values: the clocks of the board the chip sits on
};

struct StateLoad {
  std::optional<NonVolatileState> state;  // none: nothing usable
  std::string problem;                    // empty when the file simply does not exist yet
};

// Reads the file for this part; a file for another part or a damaged one gives a problem text.
StateLoad LoadStateFile(const std::filesystem::path& path, const DeviceProfile& profile);
// Empty on success, else what went wrong.
std::string SaveStateFile(const std::filesystem::path& path, const DeviceProfile& profile,
                          const NonVolatileState& state);

}  // namespace mkii::sim
