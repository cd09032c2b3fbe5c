// SPDX-License-Identifier: GPL-3.0-or-later
// Prints every part's device descriptor block, a line each: "NAME HEX...", for the check that
// reads the device files on its own (check_descriptors_against_atdf.py).
#include <cstdio>

#include "devices/device_profiles.h"

int main() {
  for (const mkii::DeviceProfile& part : mkii::AllDeviceProfiles()) {
    std::printf("%.*s ", static_cast<int>(part.name.size()), part.name.data());
    for (const uint8_t byte : mkii::BuildDeviceDescriptorBlock(part)) std::printf("%02X", byte);
    std::printf("\n");
  }
  return 0;
}
