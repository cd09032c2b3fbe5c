// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/completion.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <utility>
#include <vector>

#include "devices/device_profiles.h"
#include "devices/fuse_bits.h"

namespace mkii::cli {
namespace {

// What follows an option or fills a positional: nothing to offer, files, or fixed words.
struct ValueKind {
  bool files = false;
  std::vector<std::string> words;
};

std::vector<std::string> PartNames() {
  std::vector<std::string> names;
  for (const DeviceProfile& part : AllDeviceProfiles()) {
    names.emplace_back(part.name);
    if (!part.shortId.empty()) names.emplace_back(part.shortId);
  }
  return names;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
  return parts;
}

// Read from the option's type name: "FILE" and "LIB" take files, "NAME" a part, "a|b" one of
// the words.
ValueKind KindOf(const CLI::Option& option) {
  const std::string type = option.get_type_name();
  if (type.find("FILE") != std::string::npos || type == "LIB") return {true, {}};
  if (type == "NAME") return {false, PartNames()};
  if (type.find('|') != std::string::npos) return {false, Split(type, '|')};
  return {};
}

bool TakesValue(const CLI::Option& option) { return option.get_type_size() != 0 && option.get_expected_min() > 0; }

std::vector<std::string> Names(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const std::string& name : option.get_snames()) names.push_back("-" + name);
  for (const std::string& name : option.get_lnames()) names.push_back("--" + name);
  return names;
}

// The options a user sees: hidden ones (in no group) are the build's own.
std::vector<const CLI::Option*> Options(const CLI::App& app) {
  return app.get_options(
      [](const CLI::Option* option) { return !option->get_positional() && !option->get_group().empty(); });
}

std::vector<const CLI::Option*> Positionals(const CLI::App& app) {
  return app.get_options([](const CLI::Option* option) { return option->get_positional(); });
}

std::vector<const CLI::App*> Commands(const CLI::App& app) {
  std::vector<const CLI::App*> commands;
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
    commands.push_back(command);
  }
  return commands;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The options offered where a command (or its action) stands: its own and the global ones
// (they work after the command too).
std::string OfferedOptions(const CLI::App& app, const CLI::App* command) {
  std::vector<std::string> words;
  const auto addOptions = [&words](const CLI::App& from) {
    for (const CLI::Option* option : Options(from)) {
      for (const std::string& name : Names(*option)) {
        if (std::ranges::find(words, name) == words.end()) words.push_back(name);
      }
    }
  };
  if (command) addOptions(*command);
  addOptions(app);
  return Joined(words);
}

std::string CommandWords(const CLI::App& app) {
  std::vector<std::string> words;
  for (const CLI::App* command : Commands(app)) words.push_back(command->get_name());
  return Joined(words);
}

bool TakesFiles(const CLI::App& command) {
  for (const CLI::Option* positional : Positionals(command)) {
    if (KindOf(*positional).files) return true;
  }
  return false;
}

void BashValueCases(std::ostream& out, const CLI::App& app) {
  std::vector<const CLI::App*> scopes{&app};
  for (const CLI::App* command : Commands(app)) {
    scopes.push_back(command);
    for (const CLI::App* action : Commands(*command)) scopes.push_back(action);
  }
  std::vector<std::string> seen;
  for (const CLI::App* scope : scopes) {
    for (const CLI::Option* option : Options(*scope)) {
      if (!TakesValue(*option)) continue;
      const std::string pattern = Joined(Names(*option));
      if (std::ranges::find(seen, pattern) != seen.end()) continue;
      seen.push_back(pattern);
      const ValueKind kind = KindOf(*option);
      std::string pipe = pattern;
      std::ranges::replace(pipe, ' ', '|');
      out << "    " << pipe << ") ";
      if (kind.files) {
        out << "COMPREPLY=($(compgen -f -- \"$cur\"))";
      } else if (!kind.words.empty()) {
        out << "COMPREPLY=($(compgen -W \"" << Joined(kind.words) << "\" -- \"$cur\"))";
      }
      out << (kind.files || !kind.words.empty() ? "; " : "") << "return ;;\n";
    }
  }
}

// The value options of the whole tree: their next word is not a command.
std::string ValueOptionPattern(const CLI::App& app) {
  std::vector<std::string> names;
  const auto add = [&names](const CLI::App& from) {
    for (const CLI::Option* option : Options(from)) {
      if (!TakesValue(*option)) continue;
      for (const std::string& name : Names(*option)) {
        if (std::ranges::find(names, name) == names.end()) names.push_back(name);
      }
    }
  };
  add(app);
  for (const CLI::App* command : Commands(app)) {
    add(*command);
    for (const CLI::App* action : Commands(*command)) add(*action);
  }
  std::string pattern = Joined(names);
  std::ranges::replace(pattern, ' ', '|');
  return pattern;
}

void BashWordCase(std::ostream& out, const std::string& pattern, const CLI::App& app, const CLI::App* command,
                  const CLI::App& named, const std::string& names = {}) {
  out << "    " << pattern << ") options=\"" << OfferedOptions(app, command) << "\" names=\""
      << (names.empty() ? CommandWords(named) : names) << "\"" << (TakesFiles(named) ? " files=1" : "") << " ;;\n";
}

// "NAME=" for every name fuses set takes for a field: a combined one ("SUT/CKSEL") also by
// either of its names.
std::string FieldWords(const PartBits& bits) {
  std::vector<std::string> words;
  const auto add = [&words](std::string_view name) {
    if (std::ranges::find(words, std::string(name) + "=") == words.end()) words.push_back(std::string(name) + "=");
  };
  for (const FuseField& field : bits.fuses) {
    add(field.name);
    if (const size_t slash = field.name.find('/'); field.splitMask != 0 && slash != std::string_view::npos) {
      add(field.name.substr(0, slash));
      add(field.name.substr(slash + 1));
    }
  }
  return Joined(words);
}

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// The parts by their fuse fields: the names of the parts with the same fields ("a|b", by name
// and short id, lowered) and those fields.
std::vector<std::pair<std::string, std::string>> PartsByFuseFields() {
  std::vector<std::pair<std::string, std::string>> cases;
  for (const DeviceProfile& part : AllDeviceProfiles()) {
    const PartBits* bits = FindPartBits(part.name);
    if (bits == nullptr) continue;
    const std::string fields = FieldWords(*bits);
    std::string names = Lowered(part.name) + (part.shortId.empty() ? "" : "|" + Lowered(part.shortId));
    const auto same = std::ranges::find(cases, fields, &std::pair<std::string, std::string>::second);
    if (same == cases.end()) {
      cases.emplace_back(std::move(names), fields);
    } else {
      same->first += "|" + names;
    }
  }
  return cases;
}

// The fuse fields of the part named with --device (by name or short id, in any case), else of
// the part the simulator stands for without one.
void BashFuseFields(std::ostream& out) {
  out << "_mkii_fuse_fields() {\n"
         "  local part="
      << DefaultDeviceProfile().name
      << " i word\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    word=${COMP_WORDS[i]:-}\n"
         "    case $word in\n"
         "      --device) part=${COMP_WORDS[i + 1]:-} ;;\n"
         "      =) [[ ${COMP_WORDS[i - 1]:-} == --device ]] && part=${COMP_WORDS[i + 1]:-} ;;\n"
         "      --device=*) part=${word#--device=} ;;\n"
         "    esac\n"
         "  done\n"
         "  case ${part,,} in\n";
  for (const auto& [names, fields] : PartsByFuseFields()) out << "    " << names << ") echo \"" << fields << "\" ;;\n";
  out << "  esac\n"
         "}\n";
}

// zsh's: the words of the whole line, since the command's own words leave out the options
// before it.
void ZshFuseFields(std::ostream& out) {
  out << "_mkii_fuse_fields() {\n"
         "  local part="
      << DefaultDeviceProfile().name
      << " i\n"
         "  local -a typed=(${(z)BUFFER}) fields\n"
         "  for ((i = 1; i <= $#typed; i++)); do\n"
         "    case ${typed[i]} in\n"
         "      --device) part=${typed[i+1]} ;;\n"
         "      --device=*) part=${typed[i]#--device=} ;;\n"
         "    esac\n"
         "  done\n"
         "  case ${part:l} in\n";
  for (const auto& [names, fields] : PartsByFuseFields()) out << "    " << names << ") fields=(" << fields << ") ;;\n";
  out << "  esac\n"
         "  compadd -S '' -a fields\n"
         "}\n";
}

// zsh's _arguments specifications: brackets and colons in a description would end it.
std::string ZshText(std::string text) {
  if (const size_t cut = text.find_first_of(";("); cut != std::string::npos) text.resize(cut);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::string escaped;
  for (const char c : text) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') escaped += '\\';
    if (c == '\'') {
      escaped += "'\\''";
      continue;
    }
    escaped += c;
  }
  return escaped;
}

std::string ZshValue(const CLI::Option& option) {
  if (!TakesValue(option)) return "";
  const ValueKind kind = KindOf(option);
  const std::string label = ZshText(option.get_type_name());
  if (kind.files) return ":" + label + ":_files";
  if (!kind.words.empty()) return ":" + label + ":(" + Joined(kind.words) + ")";
  return ":" + label + ": ";
}

// A command's own -h/--help is left out: the global options have it already.
void ZshOptionSpecs(std::ostream& out, const CLI::App& from, bool withHelp) {
  for (const CLI::Option* option : Options(from)) {
    const std::vector<std::string> names = Names(*option);
    if (!withHelp && option->check_lname("help")) continue;
    const std::string description = ZshText(option->get_description());
    const std::string value = ZshValue(*option);
    const std::string repeated = option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll ? "*" : "";
    if (option->get_expected_max() == 1 && option->get_expected_min() == 0) {  // --usb[=SERIAL]
      out << " '" << names[0] << "=-[" << description << "]:" << ZshText(option->get_type_name()) << ": '";
    } else if (names.size() == 1) {
      out << " '" << repeated << names[0] << (value.empty() ? "" : "=") << "[" << description << "]" << value << "'";
    } else {
      out << " '" << (repeated.empty() ? "(" + Joined(names) + ")" : repeated) << "'{" << names[0];
      for (size_t i = 1; i < names.size(); ++i) out << "," << names[i];
      out << "}'[" << description << "]" << value << "'";
    }
  }
}

void ZshDescribe(std::ostream& out, const std::string& indent, const std::string& name, const CLI::App& parent) {
  out << indent << "local -a " << name << "=(";
  for (const CLI::App* command : Commands(parent)) {
    out << " '" << command->get_name() << ":" << ZshText(command->get_description()) << "'";
  }
  out << " )\n";
}

void ZshCommandArguments(std::ostream& out, const CLI::App& command, const std::string& indent) {
  out << indent << "_arguments \"${global[@]}\"";
  ZshOptionSpecs(out, command, false);
  if (command.get_parent() != nullptr && command.get_parent()->get_name() == "fuses" && command.get_name() == "set")
    out << " '*:fuse field:_mkii_fuse_fields'";
  // The commands' files are images: folders and the image kinds mkii reads.
  if (TakesFiles(command)) out << " '*:image file:_files -g \"*.(#i)(hex|eep|ihx|bin|elf)(-.)\"'";
  out << "\n";
}

// roff text: a backslash, a minus and a leading dot or quote mean something there.
std::string Roff(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\') {
      escaped += "\\e";
    } else if (c == '-') {
      escaped += "\\-";
    } else {
      escaped += c;
    }
  }
  if (!escaped.empty() && (escaped[0] == '.' || escaped[0] == '\'')) escaped.insert(0, "\\&");
  return escaped;
}

std::string Usage(const CLI::App& command, const std::string& path) {
  std::string usage = "\\fB" + Roff(path) + "\\fR";
  if (std::ranges::any_of(Options(command), [](const CLI::Option* option) { return !option->check_lname("help"); })) {
    usage += " [\\fIOPTIONS\\fR]";
  }
  for (const CLI::Option* positional : Positionals(command)) {
    const std::string name = Roff(positional->get_type_name());
    usage += positional->get_required() ? " \\fI" + name + "\\fR" : " [\\fI" + name + "\\fR]";
  }
  return usage;
}

void ManCommand(std::ostream& out, const CLI::App& command, const std::string& path) {
  out << ".TP\n" << Usage(command, path) << "\n" << Roff(command.get_description()) << "\n";
  const std::vector<const CLI::Option*> options = Options(command);
  bool any = false;
  for (const CLI::Option* option : options) {
    if (option->check_lname("help")) continue;
    if (!any) out << ".RS\n";
    any = true;
    std::string names;
    for (const std::string& name : Names(*option))
      names += (names.empty() ? "" : ", ") + ("\\fB" + Roff(name) + "\\fR");
    if (TakesValue(*option)) names += " \\fI" + Roff(option->get_type_name()) + "\\fR";
    out << ".TP\n" << names << "\n" << Roff(option->get_description()) << "\n";
  }
  if (any) out << ".RE\n";
}

}  // namespace

std::string ManPageCommands(const CLI::App& app) {
  std::ostringstream out;
  out << "[COMMANDS]\n"
         "Global options go before or after the command. Each command's \\fB\\-\\-help\\fR shows its options and "
         "the global ones it takes.\n";
  for (const CLI::App* command : Commands(app)) {
    const std::vector<const CLI::App*> actions = Commands(*command);
    ManCommand(out, *command, command->get_name());
    for (const CLI::App* action : actions) ManCommand(out, *action, command->get_name() + " " + action->get_name());
  }
  return out.str();
}

std::string BashCompletion(const CLI::App& app) {
  std::ostringstream out;
  out << "# SPDX-License-Identifier: GPL-3.0-or-later\n"
         "# bash completion for mkii, written by mkii --completion bash from its own command line.\n";
  BashFuseFields(out);
  out << "_mkii() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]:-} prev=\n"
         "  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]:-}\n"
         "  local command= action= word= before= i options= names= files=0\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    word=${COMP_WORDS[i]:-} before=${COMP_WORDS[i - 1]:-}\n"
         "    [[ $word == -* ]] && continue\n"
         "    case $before in "
      << ValueOptionPattern(app)
      << ") continue ;; esac\n"
         "    if [[ -z $command ]]; then command=$word; elif [[ -z $action ]]; then action=$word; fi\n"
         "  done\n"
         "  case $prev in\n";
  BashValueCases(out, app);
  out << "  esac\n"
         "  case \"$command $action\" in\n";
  BashWordCase(out, "\" \"", app, nullptr, app);
  for (const CLI::App* command : Commands(app)) {
    const std::string name = command->get_name();
    for (const CLI::App* action : Commands(*command)) {
      const bool fields = name == "fuses" && action->get_name() == "set";
      BashWordCase(out, "\"" + name + " " + action->get_name() + "\"*", app, action, *action,
                   fields ? "$(_mkii_fuse_fields)" : "");
    }
    const bool grouped = !Commands(*command).empty();
    BashWordCase(out, "\"" + name + " \"" + (grouped ? "" : "*"), app, command, *command);
  }
  out << "  esac\n"
         "  COMPREPLY=()\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         "  else\n"
         "    COMPREPLY=($(compgen -W \"$names\" -- \"$cur\"))\n"
         "    # A field's NAME= waits for its value.\n"
         "    [[ ${COMPREPLY[0]:-} == *= ]] && compopt -o nospace 2>/dev/null\n"
         "    if [[ $files == 1 ]]; then\n"
         "      local file\n"
         "      while IFS= read -r file; do\n"
         "        [[ -d $file ]] && { COMPREPLY+=(\"$file\"); continue; }\n"
         "        case ${file,,} in *.hex | *.eep | *.ihx | *.bin | *.elf) COMPREPLY+=(\"$file\") ;; esac\n"
         "      done < <(compgen -f -- \"$cur\")\n"
         "    fi\n"
         "  fi\n"
         "  return 0\n"
         "}\n"
         "complete -o filenames -F _mkii mkii\n";
  return out.str();
}

std::string ZshCompletion(const CLI::App& app) {
  std::ostringstream out;
  out << "#compdef mkii\n"
         "# SPDX-License-Identifier: GPL-3.0-or-later\n"
         "# zsh completion for mkii, written by mkii --completion zsh from its own command line.\n";
  ZshFuseFields(out);
  out << "_mkii() {\n"
         "  local curcontext=$curcontext state line\n"
         "  local -a global=(";
  ZshOptionSpecs(out, app, true);
  out << " )\n";
  ZshDescribe(out, "  ", "commands", app);
  out << "  _arguments -C \"${global[@]}\" '1:command:->command' '*::argument:->argument'\n"
         "  case $state in\n"
         "    command) _describe command commands ;;\n"
         "    argument)\n"
         "      case $words[1] in\n";
  for (const CLI::App* command : Commands(app)) {
    out << "        " << command->get_name() << ")\n";
    if (Commands(*command).empty()) {
      ZshCommandArguments(out, *command, "          ");
    } else {
      ZshDescribe(out, "          ", "actions", *command);
      out << "          if ((CURRENT == 2)); then _describe action actions; else\n"
             "            shift words; ((CURRENT--))\n"
             "            case $words[1] in\n";
      for (const CLI::App* action : Commands(*command)) {
        out << "              " << action->get_name() << ") ";
        ZshCommandArguments(out, *action, "");
        out << "              ;;\n";
      }
      out << "            esac\n"
             "          fi\n";
    }
    out << "          ;;\n";
  }
  out << "      esac\n"
         "      ;;\n"
         "  esac\n"
         "}\n"
         "_mkii \"$@\"\n";
  return out.str();
}

}  // namespace mkii::cli
