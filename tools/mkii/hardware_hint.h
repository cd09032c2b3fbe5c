// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What to check when no emulator answers: the cable, the access rule as installed, --sim.

#include <string>

namespace mkii::cli {

// "is it plugged in, and may this user open it? ...; --sim uses the simulated emulator"
std::string MissingEmulatorHint();

}  // namespace mkii::cli
