// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Where a table that writes BREAK instructions into flash lists them first, so that a
// session lost in between leaves a list the next session restores from. The host gives it
// (the breakpoint journal in the state folder).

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

class BreakLedger {
 public:
  virtual ~BreakLedger() = default;
  virtual const std::filesystem::path& Path() const = 0;
  // Each throws std::runtime_error saying why when the list cannot be read or written.
  // The part's entries, of one emulator (empty: any).
  virtual std::vector<JournalEntry> EntriesFor(std::string_view part, std::string_view emulator = {}) const = 0;
  // Kept for good before it returns. An address already listed keeps its first word.
  virtual void Add(const JournalEntry& entry) = 0;
  virtual void Remove(std::string_view part, std::string_view emulator, uint32_t address) = 0;
};

}  // namespace mkii
