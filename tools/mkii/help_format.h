// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The help texts: positionals by their own names ("FILE [EEPROM_FILE]") with none of the
// parser's type and count marks, and on each command's page the global options it takes.

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

namespace mkii::cli {

class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* option, bool positional) const override;
  std::string make_option_opts(const CLI::Option* option) const override;
  std::string make_option_usage(const CLI::Option* option) const override;
  // The man page lists the commands in a section of their own: its help leaves them out.
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    return withoutCommands ? std::string() : CLI::Formatter::make_subcommands(app, mode);
  }
  bool withoutCommands = false;
};

// The lines the main help shows for the named options of app, for a command's footer.
std::string OptionLines(const CLI::App& app, const std::vector<std::string>& names);

}  // namespace mkii::cli
