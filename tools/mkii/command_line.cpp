// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/command_line.h"

#include <algorithm>
#include <regex>
#include <sstream>
#include <string_view>

#include "tools/mkii/suggestion.h"

namespace mkii::cli {

bool WantsJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--json") return true;
  }
  return false;
}

std::vector<std::string> CommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(command->get_name());
  }
  return names;
}

std::string JoinedNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

namespace {

const CLI::App* FindCommand(const CLI::App& app, const std::string& name) {
  const auto found = app.get_subcommands([&name](const CLI::App* command) { return command->get_name() == name; });
  return found.empty() ? nullptr : found.front();
}

// Whether the word after this option is its value: it takes one, written without '=', and
// one that may go without ("--usb") takes any word but a command.
bool TakesNextWord(const CLI::App& scope, const CLI::App& app, std::string_view word, const char* next) {
  if (!word.starts_with('-') || word.find('=') != std::string_view::npos || next == nullptr) return false;
  for (const CLI::App* from : {&scope, &app}) {
    const CLI::Option* option = from->get_option_no_throw(std::string(word));
    if (option == nullptr || option->get_type_size() == 0 || option->get_expected_max() == 0) continue;
    return option->get_expected_min() > 0 || (!std::string_view(next).starts_with('-') && !FindCommand(scope, next));
  }
  return false;
}

// The first word from argv[first] on that is neither an option nor an option's value.
std::optional<int> NextWord(const CLI::App& scope, const CLI::App& app, int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") return std::nullopt;
    if (TakesNextWord(scope, app, word, i + 1 < argc ? argv[i + 1] : nullptr)) {
      ++i;
    } else if (!word.starts_with('-') || word == "-") {
      return i;
    }
  }
  return std::nullopt;
}

// "not a command: prgoram; did you mean program? (commands: list, ...)"
std::string NotAWord(const std::string& what, const std::string& listed, const std::string& word,
                     const std::vector<std::string>& known) {
  const std::optional<std::string> closest = ClosestWord(word, known);
  return "not " + what + ": " + word + (closest ? "; did you mean " + *closest + "?" : "") + " (" + listed + ": " +
         JoinedNames(known) + ")";
}

}  // namespace

std::optional<std::string> MistypedWord(const CLI::App& app, int argc, char** argv) {
  const std::optional<int> commandAt = NextWord(app, app, argc, argv, 1);
  if (!commandAt) return std::nullopt;
  const std::string word = argv[*commandAt];
  const CLI::App* command = FindCommand(app, word);
  if (command == nullptr) return NotAWord("a command", "commands", word, CommandNames(app));
  const std::vector<std::string> actions = CommandNames(*command);
  if (actions.empty()) return std::nullopt;
  const std::optional<int> actionAt = NextWord(*command, app, argc, argv, *commandAt + 1);
  if (!actionAt || FindCommand(*command, argv[*actionAt])) return std::nullopt;
  return NotAWord("an action of " + word, "its actions", argv[*actionAt], actions);
}

namespace {

// What a command's values are, said after the parser's "VALUES: At least 2 required" or
// "VALUES is required", which name the values by the placeholder alone; empty for others.
std::string ValuesUsage(int argc, char** argv) {
  struct Usage {
    std::string_view command;
    std::string_view action;  // empty: the command has none
    std::string_view usage;
  };
  static constexpr Usage kUsages[] = {
      {"fuses", "write", "fuses write takes LOW HIGH [EXT]; one byte alone: --low, --high or --extended BYTE"},
      {"fuses", "verify", "fuses verify takes LOW HIGH [EXT], or --file FILE"},
      {"fuses", "decode", "fuses decode takes --device PART LOW HIGH [EXT]"},
      {"fuses", "set", "fuses set takes NAME=BITS..., the fields as fuses read shows them"},
      {"write", "", "write takes --eeprom ADDR BYTE..."},
  };
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  // The command is the first of these words (an option's value is none of them).
  const auto command = std::ranges::find_if(
      words, [](std::string_view word) { return word == "fuses" || word == "lock" || word == "write"; });
  if (command == words.end()) return {};
  for (const Usage& usage : kUsages) {
    if (usage.command != *command) continue;
    if (usage.action.empty() || std::find(command, words.end(), usage.action) != words.end()) {
      return " (" + std::string(usage.usage) + ")";
    }
  }
  return {};
}

}  // namespace

std::string UsageMessage(const CLI::ParseError& error, int argc, char** argv) {
  const std::string text = error.what();
  for (const std::string_view start :
       {"The following arguments were not expected: ", "The following argument was not expected: "}) {
    if (!text.starts_with(start)) continue;
    std::vector<std::string> extras;
    std::istringstream words(text.substr(start.size()));
    for (std::string word; words >> word;) extras.push_back(word);
    const auto position = [&](const std::string& word) { return std::find(argv, argv + argc, word) - argv; };
    std::ranges::sort(extras, {}, position);
    std::string joined;
    for (const std::string& word : extras) joined += (joined.empty() ? "" : " ") + word;
    return "not understood: " + joined;
  }
  // "VALUES: At least 2 required but received 1"
  static const std::regex tooFew(R"(^(\S+): At least (\d+) required but received (\d+)$)");
  if (std::smatch found; std::regex_match(text, found, tooFew)) {
    return found[1].str() + ": at least " + found[2].str() + " values, " + found[3].str() + " given" +
           ValuesUsage(argc, argv);
  }
  static const std::regex missing(R"(^\S+ is required$)");
  if (std::regex_match(text, missing)) return text + ValuesUsage(argc, argv);
  return text;
}

}  // namespace mkii::cli
