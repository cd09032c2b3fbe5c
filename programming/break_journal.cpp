// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/break_journal.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "programming/durable_file.h"
#include "programming/state_folder.h"

namespace mkii {
namespace {

constexpr char kHeader[] = "# mkii: BREAK instructions in flash (part, emulator, byte address, the program's word)";

std::runtime_error Failure(const std::filesystem::path& file, const std::string& what) {
  return std::runtime_error("the breakpoint journal " + file.string() + " " + what);
}

bool SameSpot(const JournalEntry& entry, std::string_view part, std::string_view emulator, uint32_t address) {
  return entry.part == part && entry.emulator == emulator && entry.address == address;
}

}  // namespace

std::filesystem::path BreakJournal::DefaultPath() { return UserStateFolder() / "breaks.journal"; }

std::vector<JournalEntry> BreakJournal::Entries() const {
  std::ifstream in(file_);
  std::vector<JournalEntry> entries;
  if (!in) {
    std::error_code error;
    if (!std::filesystem::exists(file_, error) && !error) return entries;
    throw Failure(file_, "cannot be read");
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    JournalEntry entry;
    uint32_t word = 0;
    if (!(fields >> entry.part >> entry.emulator >> std::hex >> entry.address >> word) || word > 0xFFFF) {
      throw Failure(file_, "is damaged at line " + std::to_string(number) + ": \"" + line + "\"");
    }
    entry.word = static_cast<uint16_t>(word);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<JournalEntry> BreakJournal::EntriesFor(std::string_view part, std::string_view emulator) const {
  std::vector<JournalEntry> found;
  for (JournalEntry& entry : Entries()) {
    if (entry.part == part && (emulator.empty() || entry.emulator == emulator)) found.push_back(std::move(entry));
  }
  return found;
}

void BreakJournal::Add(const JournalEntry& entry) {
  std::vector<JournalEntry> entries = Entries();
  const auto same = [&](const JournalEntry& e) { return SameSpot(e, entry.part, entry.emulator, entry.address); };
  if (std::ranges::any_of(entries, same)) return;
  entries.push_back(entry);
  Write(entries);
}

void BreakJournal::Remove(std::string_view part, std::string_view emulator, uint32_t address) {
  std::vector<JournalEntry> entries = Entries();
  const auto removed =
      std::erase_if(entries, [&](const JournalEntry& e) { return SameSpot(e, part, emulator, address); });
  if (removed > 0) Write(entries);
}

void BreakJournal::Write(const std::vector<JournalEntry>& entries) const {
  std::string text;
  if (!entries.empty()) text = std::string(kHeader) + "\n";
  for (const JournalEntry& entry : entries) {
    char line[128];
    std::snprintf(line, sizeof line, " 0x%05X 0x%04X\n", static_cast<unsigned>(entry.address),
                  static_cast<unsigned>(entry.word));
    text += entry.part + " " + entry.emulator + line;
  }
  try {
    ReplaceFileDurably(file_, text);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(std::string("the breakpoint journal: ") + error.what());
  }
}

}  // namespace mkii
