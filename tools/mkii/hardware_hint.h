// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What to check when no emulator answers: the cable, the access rule as installed, --sim;
// and the options that mend what a session refuses.

#include <string>

#include "programming/programming_session.h"

namespace mkii::cli {

// "is it plugged in, and may this user open it? ...; --sim uses the simulated emulator"
std::string MissingEmulatorHint();

// mkii's options and commands for the programming core's advice; tool names the program that
// prints the lines (the GDB server's).
ToolHints MkiiHints(const std::string& tool = {});

}  // namespace mkii::cli
