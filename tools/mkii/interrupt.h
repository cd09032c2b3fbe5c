// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Ctrl-C, and the other signals that end a run (SIGTERM, SIGHUP, and SIGPIPE when the reader
// of standard output went away): the first one asks the running operation to stop at the
// next page boundary, so that the session can be closed properly and the user told what the
// chip now holds; a second one ends the process at once, saying what the chip held at the
// step it was in, and leaving no lock on the simulated chip behind.

#include <string>

#include "programming/cli_error.h"

namespace mkii::cli {

inline constexpr int kExitInterrupted = 130;  // as a shell reports a process ended by SIGINT

// Installs the handlers for the rest of the process.
void CatchInterrupts();
bool InterruptRequested();

// What ends the run once a signal came: "interrupted" for Ctrl-C, else it names the signal;
// and the exit status a shell gives a process that signal ends (128 + its number).
std::string InterruptText();
int InterruptExitStatus();

// What the chip holds should the process end at once during the step now running; the second
// signal prints it. Empty: nothing the run does now changes the chip.
void SetQuitState(const std::string& state);

// Throws the run's end when a signal asked for it; state says what the chip now holds, and
// goes on being true while the session closes.
inline void StopIfInterrupted(const std::string& state) {
  if (!InterruptRequested()) return;
  SetQuitState(state);
  throw CliError(InterruptExitStatus(), InterruptText() + ": " + state);
}

}  // namespace mkii::cli
