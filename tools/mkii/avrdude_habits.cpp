// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/avrdude_habits.h"

#include <map>
#include <sstream>

namespace mkii::cli {
namespace {

// avrdude's options that mkii has not, and whether each takes a value.
const std::map<char, bool> kAvrdudeOptions = {{'p', true},  {'c', true},  {'U', true},  {'P', true}, {'e', false},
                                              {'D', false}, {'n', false}, {'V', false}, {'F', false}};

std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> fields;
  std::stringstream stream(text);
  for (std::string field; std::getline(stream, field, ':');) fields.push_back(field);
  return fields;
}

std::string Quote(const std::string& word) {
  return word.find_first_of(" '\"$\\") == std::string::npos ? word : "'" + word + "'";
}

// avrdude's -D, -V and -n, which change what its writes do: said again on mkii's commands so
// that the command given back does no more than avrdude would have done.
struct WriteHabits {
  bool noErase = false;
  bool noVerify = false;
  bool dryRun = false;
};

// The options a mkii command takes for those habits, after its own words ("program", ...).
std::string WriteOptions(const std::string& command, const WriteHabits& habits) {
  const bool program = command.starts_with("program");
  const bool writes = program || command.starts_with("erase") || command.starts_with("fuses write") ||
                      command.starts_with("fuses set") || command.starts_with("lock write");
  return std::string(program && habits.noErase ? " --no-erase" : "") +
         (program && habits.noVerify ? " --no-verify" : "") + (writes && habits.dryRun ? " --dry-run" : "");
}

// avrdude's -U memtype:op:file[:fmt] as mkii's command (after "mkii"); empty when mkii has
// no such memory.
std::string MemoryOperation(const std::string& value, const WriteHabits& habits) {
  const std::vector<std::string> fields = Fields(value);
  if (fields.size() < 3) return {};
  const std::string& memory = fields[0];
  const char op = fields[1].empty() ? '?' : fields[1][0];
  const std::string file = Quote(fields[2]);
  const std::string format = fields.size() > 3 ? fields[3] : "";
  const std::string readFormat = format == "r" ? " --format bin" : format == "i" ? " --format hex" : "";
  if (memory == "flash") {
    if (op == 'w') return "program --flash-only" + WriteOptions("program", habits) + " " + file;
    if (op == 'r') return "read" + readFormat + " " + file;
    if (op == 'v') return "verify " + file;
  }
  if (memory == "eeprom") {
    if (op == 'w')
      return "program --eeprom" + WriteOptions("program", {.noVerify = habits.noVerify, .dryRun = habits.dryRun}) +
             " " + file;
    if (op == 'r') return "read --eeprom" + readFormat + " " + file;
    if (op == 'v') return "verify --eeprom " + file;
  }
  const std::map<std::string, std::string> fuses = {{"lfuse", "--low"}, {"hfuse", "--high"}, {"efuse", "--extended"}};
  const bool immediate = format == "m";
  if (const auto fuse = fuses.find(memory); fuse != fuses.end()) {
    if (op == 'w')
      return "fuses write " + fuse->second + " " + (immediate ? file : "BYTE") + WriteOptions("fuses write", habits);
    if (op == 'r') return "fuses read";
    if (op == 'v') return "fuses verify LOW HIGH [EXT]";
  }
  if (memory == "lock") {
    if (op == 'w') return "lock write " + (immediate ? file : "BYTE") + WriteOptions("lock write", habits);
    if (op == 'r') return "lock read";
    if (op == 'v') return "lock verify " + (immediate ? file : "BYTE");
  }
  return {};
}

}  // namespace

std::string AvrdudeClockNote() {
  return "mkii's -B takes kHz; avrdude's -B takes the bit clock's period in microseconds (its -B 1, 1 us, is "
         "-B 1000 here)";
}

std::optional<AvrdudeAnswer> AnswerAvrdudeHabits(const std::vector<std::string>& words) {
  AvrdudeAnswer answer;
  std::vector<std::string> kept;  // mkii's own words, said again
  std::vector<std::string> operations;
  bool erase = false;
  WriteHabits habits;
  bool eraseAsked = false;  // avrdude's -e erases before writing, whatever -D says
  for (const std::string& word : words) {
    eraseAsked = eraseAsked || word == "-e";
    habits.noErase = habits.noErase || word == "-D";
    habits.noVerify = habits.noVerify || word == "-V";
    habits.dryRun = habits.dryRun || word == "-n";
  }
  habits.noErase = habits.noErase && !eraseAsked;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const auto option =
        word.size() >= 2 && word[0] == '-' && word[1] != '-' ? kAvrdudeOptions.find(word[1]) : kAvrdudeOptions.end();
    if (option == kAvrdudeOptions.end() || (!option->second && word.size() > 2)) {
      const bool subcommand = i > 0 && (words[i - 1] == "fuses" || words[i - 1] == "lock");
      kept.push_back(Quote(word) + WriteOptions(subcommand ? words[i - 1] + " " + word : word, habits));
      continue;
    }
    std::string value;
    if (option->second) {
      value = word.size() > 2 ? word.substr(2) : i + 1 < words.size() ? words[++i] : "";
    }
    const std::string given = "-" + std::string(1, option->first) + (value.empty() ? "" : " " + value);
    switch (option->first) {
      case 'p':
        answer.lines.push_back(given + ": avrdude's part; mkii names it with --device " +
                               (value.empty() ? "PART" : value) + " (or finds it from the chip's signature)");
        kept.push_back("--device " + Quote(value.empty() ? "PART" : value));
        break;
      case 'c':
        answer.lines.push_back(given +
                               ": avrdude's programmer; mkii drives a JTAGICE mkII alone: --usb[=SERIAL] "
                               "picks one, --sim the simulated one");
        break;
      case 'P':
        answer.lines.push_back(given + ": avrdude's port; mkii finds the emulator on USB: --usb=SERIAL picks one");
        break;
      case 'U': {
        const std::string operation = MemoryOperation(value, habits);
        answer.lines.push_back(given + ": avrdude's memory operation; " +
                               (operation.empty() ? "mkii programs and reads flash, eeprom, lfuse, hfuse, efuse "
                                                    "and lock (see mkii --help)"
                                                  : "mkii: mkii " + operation));
        if (!operation.empty()) operations.push_back(operation);
        break;
      }
      case 'e':
        answer.lines.push_back(given + ": avrdude's chip erase; mkii: mkii erase (program erases the chip first)");
        erase = true;
        break;
      case 'D':
        answer.lines.push_back(given + ": avrdude's no auto-erase; mkii: program --no-erase");
        break;
      case 'n':
        answer.lines.push_back(given +
                               ": avrdude's no-write; mkii: --dry-run shows what program, erase, fuses "
                               "and lock would write");
        break;
      case 'V':
        answer.lines.push_back(given + ": avrdude's no-verify; mkii: program --no-verify");
        break;
      case 'F':
        answer.lines.push_back(given + ": avrdude's override of the signature check; mkii: --force");
        kept.push_back("--force");
        break;
      default:
        break;
    }
  }
  if (answer.lines.empty()) return std::nullopt;
  if (operations.empty() && erase) operations.push_back("erase" + WriteOptions("erase", habits));
  std::string prefix = "mkii";
  for (const std::string& word : kept) prefix += " " + word;
  for (const std::string& operation : operations) {
    answer.command += (answer.command.empty() ? "" : "; ") + prefix + " " + operation;
  }
  if (operations.empty()) answer.command = prefix;
  return answer;
}

}  // namespace mkii::cli
