// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The journal of BREAK instructions a host has the emulator write into flash for software
// breakpoints: each is listed (durably) before it is written and taken off once the
// program's word is back, so that a session lost in between (a power cycle, an unplugged
// emulator, a killed process) leaves a list the next session restores from.

#include <filesystem>
#include <string_view>
#include <vector>

#include "agent/break_ledger.h"

namespace mkii {

class BreakJournal final : public BreakLedger {
 public:
  // One file for every part and emulator; nothing is read or written before it is asked.
  explicit BreakJournal(std::filesystem::path file) : file_(std::move(file)) {}
  // breaks.journal in the user's state folder.
  static std::filesystem::path DefaultPath();
  const std::filesystem::path& Path() const override { return file_; }

  // Each throws std::runtime_error saying why when the file cannot be read or written.
  std::vector<JournalEntry> Entries() const;
  // The part's entries, of one emulator (empty: any).
  std::vector<JournalEntry> EntriesFor(std::string_view part, std::string_view emulator = {}) const override;
  // Written through to the disk before it returns. An address already listed keeps its
  // first word: a second BREAK there hides the program's word behind the first.
  void Add(const JournalEntry& entry) override;
  void Remove(std::string_view part, std::string_view emulator, uint32_t address) override;

 private:
  void Write(const std::vector<JournalEntry>& entries) const;

  std::filesystem::path file_;
};

}  // namespace mkii
