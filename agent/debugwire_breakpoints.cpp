// SPDX-License-Identifier: GPL-3.0-or-later
// The debugWIRE table's program breakpoints: BREAK instructions the emulator writes into
// flash, each listed in the host's journal before it is written and taken off once the
// program's word is back, read back from the chip.

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/callbacks.h"
#include "agent/debugwire_callbacks.h"
#include "agent/debugwire_table.h"
#include "agent/run_state.h"
#include "commands/breakpoints.h"
#include "commands/host_report.h"
#include "commands/memory.h"

namespace mkii {
namespace {

// The BREAKs this table has the emulator write, and where they are listed.
struct SoftwareBreaks {
  std::unique_ptr<BreakLedger> journal;
  std::string part;
  std::string emulator;                // the serial number of the one signed on to
  std::map<int32_t, uint32_t> placed;  // handle: word address, since the last connect
};

SoftwareBreaks& Software() {
  static SoftwareBreaks breaks;
  return breaks;
}

std::optional<uint16_t> ReadProgramWord(uint32_t byteAddress) {
  std::array<uint8_t, 2> bytes{};
  const MemoryRequest request{kMemoryProgram, byteAddress, bytes.data(), 2, nullptr};
  if (ReadMemoryBlock(request) != kStatusOk) return std::nullopt;
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// The word back where the journal's BREAK is; false when the chip did not take it. A word
// that is no BREAK (the flash was programmed since, or the BREAK never got written) stays.
bool RestoreWord(const JournalEntry& entry, bool& wasBreak) {
  InvalidateFlashPageCache();  // the chip's word, not the one read before
  const std::optional<uint16_t> now = ReadProgramWord(entry.address);
  if (!now) return false;
  wasBreak = *now == kBreakWord && entry.word != kBreakWord;
  if (!wasBreak) return true;
  std::array<uint8_t, 2> bytes = {static_cast<uint8_t>(entry.word), static_cast<uint8_t>(entry.word >> 8)};
  const MemoryRequest write{kMemoryProgram, entry.address, bytes.data(), 2, nullptr};
  const AgentStatus status = WriteMemoryBlock(write);
  InvalidateFlashPageCache();
  return status == kStatusOk && ReadProgramWord(entry.address) == entry.word;
}

// A set whose answer was lost may have been carried out: it is cleared again at once, so
// that no BREAK the host does not count stays behind; where that fails too, the journal
// keeps the word for the next connect.
void TakeBackFailedSet(uint32_t address) {
  SoftwareBreaks& software = Software();
  const bool othersThere =
      std::ranges::any_of(software.placed, [&](const auto& entry) { return entry.second == address; });
  if (!othersThere && RemoveBreak(0, address) == kStatusOk) {
    try {
      for (const JournalEntry& entry : software.journal->EntriesFor(software.part, software.emulator)) {
        bool wasBreak = false;
        if (entry.address == 2 * address && RestoreWord(entry, wasBreak)) {
          software.journal->Remove(entry.part, entry.emulator, entry.address);
          ReportToHost("setting the software breakpoint at 0x%X failed; it was cleared again\r\n", 2 * address);
          return;
        }
      }
    } catch (const std::exception&) {
      // the entry stays, for the next connect
    }
  }
  ReportToHost(
      "setting the software breakpoint at 0x%X failed; the BREAK may have been written, and the journal "
      "keeps the program's word for the next connect\r\n",
      2 * address);
}

}  // namespace

// The journal lists the BREAK before the emulator is asked for it: a reply lost, or a
// session lost, after the write leaves the program's word on the disk. A set that fails
// keeps its entry, since the BREAK may have been written; the next connect looks.
AgentStatus SetSoftwareBreakpoint(uint32_t address, uint32_t, int32_t* handle) {
  if (TargetIsRunning()) return kStatusTargetRunning;
  *handle = kNoHandle;
  SoftwareBreaks& software = Software();
  if (!software.journal) return Refuse("software breakpoints need the breakpoint journal, which was not set up");
  const std::optional<uint16_t> word = ReadProgramWord(2 * address);
  if (!word) return Refuse("reading the program's word under the breakpoint failed: no BREAK was written");
  try {
    software.journal->Add({software.part, software.emulator, 2 * address, *word});
  } catch (const std::exception& error) {
    ReportToHost("%s: no BREAK was written\r\n", error.what());
    return kStatusFailed;
  }
  const AgentStatus status = PlaceBreak(kBreakTypeProgram, 0, address, kBreakModeProgram);
  if (status != kStatusOk) {
    TakeBackFailedSet(address);
    return status;
  }
  *handle = AddUnnumberedBreak(address);
  software.placed[*handle] = address;
  return kStatusOk;
}

// The entry goes once the emulator has put the word back under the last breakpoint there.
AgentStatus ClearSoftwareBreakpoint(int32_t handle) {
  const AgentStatus status = mkii::ClearBreakpoint(handle);
  SoftwareBreaks& software = Software();
  const auto found = software.placed.find(handle);
  if (status != kStatusOk || found == software.placed.end()) return status;
  const uint32_t address = found->second;
  software.placed.erase(found);
  if (std::ranges::any_of(software.placed, [&](const auto& entry) { return entry.second == address; })) return status;
  try {
    // Believed once read back: an emulator that forgot its breakpoints (the target's power
    // was cycled) accepts the clear and leaves the BREAK, whose word the journal has.
    for (const JournalEntry& entry : software.journal->EntriesFor(software.part, software.emulator)) {
      if (entry.address != 2 * address) continue;
      bool wasBreak = false;
      if (!RestoreWord(entry, wasBreak)) {
        ReportToHost("the BREAK at 0x%X may still be in flash; the journal keeps the program's word\r\n", 2 * address);
        return kStatusFailed;
      }
      if (wasBreak)
        ReportToHost("the emulator had lost the breakpoint at 0x%X: its word put back from the journal\r\n",
                     2 * address);
    }
    software.journal->Remove(software.part, software.emulator, 2 * address);
  } catch (const std::exception& error) {
    ReportToHost("%s: it still lists the breakpoint at 0x%X, cleared\r\n", error.what(), 2 * address);
  }
  return status;
}

void ForgetPlacedBreaks() { Software().placed.clear(); }

void NoteEmulator(std::string serial) { Software().emulator = std::move(serial); }

void UseBreakJournal(std::unique_ptr<BreakLedger> journal, std::string_view part) {
  Software().journal = std::move(journal);
  Software().part = part;
}

std::string SignedOnEmulator() { return Software().emulator; }

std::size_t JournaledBreaks() {
  const SoftwareBreaks& software = Software();
  if (!software.journal) return 0;
  try {
    return software.journal->EntriesFor(software.part, software.emulator).size();
  } catch (const std::exception&) {
    return 0;
  }
}

namespace {

std::string Addresses(const std::vector<uint32_t>& addresses) {
  std::string text;
  for (const uint32_t address : addresses) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%s0x%X", text.empty() ? "" : ", ", address);
    text += hex;
  }
  return text;
}

}  // namespace

std::vector<std::string> RestoreJournaledBreaks() {
  SoftwareBreaks& software = Software();
  software.placed.clear();  // the emulator holds none of them now
  if (!software.journal) return {};
  std::vector<uint32_t> restored;
  std::vector<uint32_t> failed;
  try {
    const std::vector<JournalEntry> entries = software.journal->EntriesFor(software.part, software.emulator);
    InvalidateFlashPageCache();  // the words are read from the chip
    for (const JournalEntry& entry : entries) {
      bool wasBreak = false;
      if (!RestoreWord(entry, wasBreak)) {
        failed.push_back(entry.address);
        continue;
      }
      if (wasBreak) restored.push_back(entry.address);
      software.journal->Remove(entry.part, entry.emulator, entry.address);
    }
  } catch (const std::exception& error) {
    return {std::string(error.what()) + ": BREAKs an earlier session left in flash are not looked for"};
  }
  std::vector<std::string> lines;
  if (!restored.empty()) {
    lines.push_back("put the program's words back under " + std::to_string(restored.size()) +
                    " BREAK instruction(s) that a lost session's software breakpoints left in flash (at " +
                    Addresses(restored) + "), from the breakpoint journal " + software.journal->Path().string());
  }
  if (!failed.empty()) {
    lines.push_back("could not put the program's words back under the BREAKs at " + Addresses(failed) +
                    ": the program stops there until they are back; the journal keeps them for the next connect, or "
                    "program the flash again");
  }
  return lines;
}

}  // namespace mkii
