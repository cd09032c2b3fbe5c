// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tools/mkii/operations.h"

namespace mkii::cli {

// Emulator, part, signature, JTAG ID, voltage, fuses and lock byte, decoded.
void ShowInfo(const OperationContext& context);

}  // namespace mkii::cli
