// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The warning about BREAK instructions a lost debugWIRE session left in a chip's flash, as
// the breakpoint journal lists them.

#include <optional>
#include <string>

#include "devices/device_profiles.h"

namespace mkii::cli {

// The warning for the part (nullptr: any part the journal names); nothing when the journal
// lists none, or cannot be read.
std::optional<std::string> LeftBreaksWarning(const DeviceProfile* part);

}  // namespace mkii::cli
