// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Mistakes on the command line, named before and after the parser reads it.

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

namespace mkii::cli {

bool WantsJson(int argc, char** argv);
std::vector<std::string> CommandNames(const CLI::App& app);
std::string JoinedNames(const std::vector<std::string>& names);
// A mistyped command or action, named before the parser takes the words that follow it
// for something else ("mkii fuse read" would otherwise be read without its FILE).
std::optional<std::string> MistypedWord(const CLI::App& app, int argc, char** argv);
// CLI11's words for a mistake, said as what was wrong, the words in the order given.
std::string UsageMessage(const CLI::ParseError& error, int argc, char** argv);

}  // namespace mkii::cli
