// SPDX-License-Identifier: GPL-3.0-or-later
// The tool window callback of a build without the tool window (the 32-bit layout check).

#include "agent/callbacks.h"
#include "commands/host_report.h"

namespace mkii {

void OpenToolWindow(const char*) { ReportToHost("The programming tool window is not part of this build.\r\n"); }

}  // namespace mkii
