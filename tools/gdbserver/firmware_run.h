// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// mkii run: a program loaded into flash, the target reset and run until the program
// reaches exit (avr-libc's exit or _exit), a named symbol, or a time limit, its output shown
// as it comes. It takes the GDB server's ways to the target (the agent library over JTAG,
// the agent core's table over debugWIRE) and its target, breakpoints and flash loader.
//
// Output comes from the simulated target's USART0 (with the simulated emulator) and from
// the RAM buffer mkii_run_log of include/mkii/run_log.h (on any target): the host reads it
// at each stop, at the breakpoint on mkii_run_log_flush and at the end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/gdbserver/server_options.h"

namespace mkii::gdb {

struct FirmwareRun {
  std::string elf;
  std::vector<std::string> until;  // symbols that end the run besides exit and _exit
  std::chrono::milliseconds timeout{10000};
};

enum class RunEnd {
  Exit,         // the program reached exit or _exit
  Until,        // the program reached one of the --until symbols
  Timeout,      // the time ran out, the target was stopped
  Interrupted,  // Ctrl-C
  Stopped,      // the target stopped elsewhere (a BREAK of its own, a sleep the simulator ends)
};

struct RunOutcome {
  RunEnd end = RunEnd::Stopped;
  int exitCode = 0;     // r25:r24 at exit, as avr-gcc passes an int
  std::string stopped;  // the symbol it stopped at; empty for none
  uint32_t pc = 0;      // flash byte address of the stop
  std::string output;   // all the program printed
  std::chrono::milliseconds ran{0};
  std::string part;
  bool debugWire = false;
};

struct RunHooks {
  std::function<void(std::string_view text)> output;  // the program's output, as it comes
  std::function<void(const std::string& line)> say;   // progress lines
  std::function<bool()> interrupted;                  // Ctrl-C was pressed
};

// Throws std::runtime_error (or the command line's CliError for a bad file) saying what failed.
RunOutcome RunFirmware(const ServerOptions& options, const FirmwareRun& run, const RunHooks& hooks);

}  // namespace mkii::gdb
