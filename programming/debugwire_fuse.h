// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// debugWIRE switched on and off for good: DWEN is a fuse, and fuses are written over ISP,
// which works only while debugWIRE does not hold the reset pin. Each call opens its own ISP
// session (the target is reset) and throws std::runtime_error saying what failed or why the
// lock-out guard refused; nothing is written then. The messages advise as hints name it.

#include <cstdint>
#include <optional>

#include "devices/device_profiles.h"
#include "programming/chip_configuration.h"
#include "programming/programming_session.h"

namespace mkii {

// ispClockKhz: SCK as the user set it; none: raised as far as the part's clock allows.

// The fuses, lock byte and signature; force: a signature of another part is no error.
ChipConfiguration ReadConfigurationOverIsp(const DeviceProfile& part, bool force, const ToolHints& hints,
                                           std::optional<uint32_t> ispClockKhz = std::nullopt);

// Programs DWEN, keeping every other fuse bit, and reads it back. Refused with programmed
// lock bits, with which the part would answer neither ISP nor debugWIRE afterwards, and for
// whatever else the guard finds in the change. Returns the configuration as written.
ChipConfiguration ProgramDwen(const DeviceProfile& part, bool force, const ToolHints& hints,
                              std::optional<uint32_t> ispClockKhz = std::nullopt);

// Unprograms DWEN and reads it back: ISP keeps working after the next power cycle too.
void UnprogramDwen(const DeviceProfile& part, bool force, const ToolHints& hints,
                   std::optional<uint32_t> ispClockKhz = std::nullopt);

// Whether DWEN is programmed in these fuses.
bool DwenProgrammed(const DeviceProfile& part, const ChipConfiguration& configuration);

}  // namespace mkii
