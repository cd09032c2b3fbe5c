// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/debug_unit.h"

#include <string_view>

namespace mkii {

bool HasSoftwareBreakpoints(const DeviceProfile& part) {
  return part.name != std::string_view("ATmega128") && part.name != std::string_view("ATmega128A");
}

}  // namespace mkii
