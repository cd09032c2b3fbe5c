// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// An option that neither mkii nor any of its commands has, named as the unknown option
// before the parser takes its value for a command.

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

namespace mkii::cli {

// "unknown option --devcie; did you mean --device?"; nothing when every option is known.
std::optional<std::string> UnknownOption(const CLI::App& app, int argc, char** argv);

}  // namespace mkii::cli
