// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The journal of BREAK instructions a host has the emulator write into flash for software
// breakpoints: each is listed (durably) before it is written and taken off once the
// program's word is back, so that a session lost in between (a power cycle, an unplugged
// emulator, a killed process) leaves a list the next session restores from.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mkii {

inline constexpr uint16_t kBreakWord = 0x9598;  // the AVR BREAK instruction

struct JournalEntry {
  std::string part;      // as the part table names it
  std::string emulator;  // the emulator's serial number, hex
  uint32_t address = 0;  // flash byte address
  uint16_t word = 0;     // the program's word that the BREAK replaces
  bool operator==(const JournalEntry&) const = default;
};

class BreakJournal {
 public:
  // One file for every part and emulator; nothing is read or written before it is asked.
  explicit BreakJournal(std::filesystem::path file) : file_(std::move(file)) {}
  // breaks.journal in the user's state folder.
  static std::filesystem::path DefaultPath();
  const std::filesystem::path& Path() const { return file_; }

  // Each throws std::runtime_error saying why when the file cannot be read or written.
  std::vector<JournalEntry> Entries() const;
  // The part's entries, of one emulator (empty: any).
  std::vector<JournalEntry> EntriesFor(std::string_view part, std::string_view emulator = {}) const;
  // Written through to the disk before it returns. An address already listed keeps its
  // first word: a second BREAK there hides the program's word behind the first.
  void Add(const JournalEntry& entry);
  void Remove(std::string_view part, std::string_view emulator, uint32_t address);

 private:
  void Write(const std::vector<JournalEntry>& entries) const;

  std::filesystem::path file_;
};

}  // namespace mkii
