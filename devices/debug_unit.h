// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a part's on-chip debug unit can do beyond the four hardware breakpoint comparators.

#include "devices/device_profiles.h"

namespace mkii {

// Whether the emulator can stop the part with a BREAK instruction placed in its flash
// (software breakpoints, beyond the four comparators). The JTAGICE mkII user guide notes
// that the ATmega128 and ATmega128A do not support it.
bool HasSoftwareBreakpoints(const DeviceProfile& part);

}  // namespace mkii
