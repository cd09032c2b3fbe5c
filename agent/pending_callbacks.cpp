// SPDX-License-Identifier: GPL-3.0-or-later
// Callbacks not yet built.

#include "agent/callbacks.h"

namespace mkii {

void OpenToolWindow(const char*) {}

}  // namespace mkii
