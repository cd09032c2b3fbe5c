// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Shell completion scripts and the man page's COMMANDS section, written from the command
// line's own definition and the part table, so that they cover every command, option and
// part there is.

#include <CLI/CLI.hpp>
#include <string>

namespace mkii::cli {

std::string BashCompletion(const CLI::App& app);
std::string ZshCompletion(const CLI::App& app);
// help2man's include text: every command with its usage, description and options.
std::string ManPageCommands(const CLI::App& app);

}  // namespace mkii::cli
