// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// mkii list: every emulator the chosen backend sees, by serial number, each signed on to
// once for its firmware.

#include "tools/mkii/output.h"

namespace mkii::cli {

void ListEmulators(Output& output, bool simulated);

}  // namespace mkii::cli
