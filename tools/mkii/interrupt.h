// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Ctrl-C: the first one asks the running operation to stop at the next page boundary, so
// that the session can be closed properly and the user told what the chip now holds; the
// second one ends the process at once.

#include <string>

#include "tools/mkii/cli_error.h"

namespace mkii::cli {

inline constexpr int kExitInterrupted = 130;  // as a shell reports a process ended by SIGINT

// Installs the SIGINT handler for the rest of the process.
void CatchInterrupts();
bool InterruptRequested();

// Throws the run's end when Ctrl-C was pressed; state says what the chip now holds.
inline void StopIfInterrupted(const std::string& state) {
  if (InterruptRequested()) throw CliError(kExitInterrupted, "interrupted: " + state);
}

}  // namespace mkii::cli
