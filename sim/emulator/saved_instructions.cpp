// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/emulator/saved_instructions.h"

#include <algorithm>

namespace mkii::sim {

void SavedInstructions::Save(uint32_t wordAddress, const TargetModel& target) {
  const std::vector<uint8_t> word = target.Read(TargetMemory::Flash, 2 * wordAddress, 2);
  std::ranges::copy(word, saved_[wordAddress].begin());
}

bool SavedInstructions::PutBack(uint32_t wordAddress, TargetModel& target) {
  const auto found = saved_.find(wordAddress);
  if (found == saved_.end()) return false;
  const std::array<uint8_t, 2> word = found->second;
  saved_.erase(found);
  if (std::ranges::equal(target.Read(TargetMemory::Flash, 2 * wordAddress, 2), word)) return false;
  target.Write(TargetMemory::Flash, 2 * wordAddress, word);
  return true;
}

}  // namespace mkii::sim
