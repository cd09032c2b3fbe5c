// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/left_breaks.h"

#include <cstdio>
#include <map>
#include <stdexcept>

#include "programming/break_journal.h"

namespace mkii::cli {

std::optional<std::string> LeftBreaksWarning(const DeviceProfile* part) {
  std::vector<JournalEntry> entries;
  try {
    const BreakJournal journal(BreakJournal::DefaultPath());
    entries = part ? journal.EntriesFor(part->name) : journal.Entries();
  } catch (const std::runtime_error&) {
    return std::nullopt;  // no state folder, or a journal that the GDB server reports on
  }
  if (entries.empty()) return std::nullopt;
  std::map<std::string, std::string> addressesByPart;
  for (const JournalEntry& entry : entries) {
    char address[16];
    std::snprintf(address, sizeof address, "0x%X", static_cast<unsigned>(entry.address));
    std::string& list = addressesByPart[entry.part];
    list += (list.empty() ? "" : ", ") + std::string(address);
  }
  std::string text;
  for (const auto& [name, addresses] : addressesByPart) {
    text += (text.empty() ? "" : "; ") +
            std::string(
                "the breakpoint journal lists BREAK instructions that a lost "
                "debugWIRE session left in the flash of an ") +
            name + " (at " + addresses + "): the program stops there. Start mkii gdbserver --device " + name +
            " once with the same emulator to put the program's words back, or program the flash again";
  }
  return text;
}

}  // namespace mkii::cli
