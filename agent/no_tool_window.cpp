// SPDX-License-Identifier: GPL-3.0-or-later
// The tool window callback of a build without the tool window (the 32-bit layout check).

#include "agent/callbacks.h"

namespace mkii {

void OpenToolWindow(const char*) {}

}  // namespace mkii
