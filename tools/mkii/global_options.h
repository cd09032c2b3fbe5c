// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The options every command may take (the link, the part, the clocks, the output), and their
// values read as the session needs them.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "devices/board_clock.h"
#include "devices/device_profiles.h"
#include "tools/mkii/arguments.h"

namespace mkii::cli {

// Returns the --usb option, whose count tells whether it was given.
CLI::Option* AddGlobalOptions(CLI::App& app, Arguments& arguments);

// nullptr for none; a usage error for a part the table does not know.
const DeviceProfile* NamedDevice(const std::string& name);
uint32_t JtagClock(const std::string& text);
uint32_t IspClock(const std::string& text);
std::optional<BoardClock> TargetClock(const std::string& text);
// A trace that cannot be written fails the run before it starts: a trace asked for and
// silently lost hides what went over the link.
void CheckTraceFile(const std::string& path, const char* option = "--trace");
// Each clock option for the interface the session uses, so that none is silently ignored.
void CheckInterfaceOptions(const Arguments& arguments);

}  // namespace mkii::cli
