// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/unknown_option.h"

#include <map>
#include <string_view>
#include <vector>

#include "tools/mkii/suggestion.h"

namespace mkii::cli {
namespace {

// Every option of the app and its commands, by the name it is written with ("--device", "-B").
void CollectOptions(const CLI::App& app, std::map<std::string, const CLI::Option*>& options) {
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) options.emplace("--" + name, option);
    for (const std::string& name : option->get_snames()) options.emplace("-" + name, option);
  }
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
    CollectOptions(*command, options);
  }
}

bool TakesAValue(const CLI::Option& option) {
  return option.get_type_size() != 0 && option.get_expected_max() != 0 && option.get_expected_min() > 0;
}

}  // namespace

std::optional<std::string> UnknownOption(const CLI::App& app, int argc, char** argv) {
  std::map<std::string, const CLI::Option*> options;
  CollectOptions(app, options);
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") return std::nullopt;
    if (word.size() < 2 || word[0] != '-') continue;
    const bool isLong = word.starts_with("--");
    // A short option may carry its value or further flags ("-B100", "-vv").
    const std::string name(isLong ? word.substr(0, word.find('=')) : word.substr(0, 2));
    const auto found = options.find(name);
    if (found == options.end()) {
      std::vector<std::string> known;
      for (const auto& [written, option] : options) {
        if (written.starts_with("--")) known.push_back(written);
      }
      const std::optional<std::string> closest = ClosestWord(name, known);
      return "unknown option " + name + (closest ? "; did you mean " + *closest + "?" : "");
    }
    const bool valueInWord = isLong ? word.find('=') != std::string_view::npos : word.size() > 2;
    if (!valueInWord && TakesAValue(*found->second)) ++i;
  }
  return std::nullopt;
}

}  // namespace mkii::cli
