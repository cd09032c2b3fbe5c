// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/help_format.h"

namespace mkii::cli {

// A positional's type name is the text it stands for: "FILE [EEPROM_FILE]", "LOW HIGH [EXT]".
std::string HelpFormatter::make_option_name(const CLI::Option* option, bool positional) const {
  if (positional && !option->get_type_name().empty()) return option->get_type_name();
  return CLI::Formatter::make_option_name(option, positional);
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
  if (option->get_positional() || option->get_type_size() == 0) return "";
  std::string text = option->get_type_name().empty() ? "" : " " + option->get_type_name();
  if (!option->get_default_str().empty()) text += " (default " + option->get_default_str() + ")";
  return text;
}

std::string HelpFormatter::make_option_usage(const CLI::Option* option) const {
  const std::string name = make_option_name(option, true);
  return option->get_required() ? name : "[" + name + "]";
}

std::string OptionLines(const CLI::App& app, const std::vector<std::string>& names) {
  HelpFormatter formatter;
  formatter.column_width(30);
  std::string lines;
  for (const std::string& name : names) {
    if (const CLI::Option* option = app.get_option_no_throw(name)) lines += formatter.make_option(option, false);
  }
  return lines;
}

}  // namespace mkii::cli
