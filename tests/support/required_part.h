// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A part a test needs, by name. A lookup that finds none throws, which fails that one test
// with the name it looked for, where following a null pointer would end the whole binary.

#include <stdexcept>
#include <string>
#include <string_view>

#include "devices/device_profiles.h"

namespace mkii {

inline const DeviceProfile& RequiredPart(std::string_view name) {
  const DeviceProfile* part = FindDeviceProfile(name);
  if (part == nullptr) throw std::invalid_argument("no part named \"" + std::string(name) + "\" in the table");
  return *part;
}

}  // namespace mkii
