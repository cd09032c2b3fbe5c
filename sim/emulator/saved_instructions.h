// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The instructions a debug unit saves as it puts BREAKs into flash for software breakpoints,
// and puts back as it takes each BREAK out again. The user guide and the protocol note say
// only that the emulator replaces the instruction with a BREAK and restores it; whether it
// writes back the word it saved or the page as the flash now holds it, they do not say. This
// is the worse case for the user: the saved word, which undoes a write of that page made
// while the BREAK was in it (a load with gdb's breakpoints always inserted).

#include <array>
#include <cstdint>
#include <map>

#include "sim/chip/target_model.h"

namespace mkii::sim {

class SavedInstructions {
 public:
  // Keeps the word the flash holds at wordAddress, where a BREAK now goes.
  void Save(uint32_t wordAddress, const TargetModel& target);
  // Writes the saved word back; true when that changed the flash.
  bool PutBack(uint32_t wordAddress, TargetModel& target);
  // The BREAKs stay where they are (a lost session, an erased chip): nothing to put back.
  void Forget() { saved_.clear(); }

 private:
  std::map<uint32_t, std::array<uint8_t, 2>> saved_;
};

}  // namespace mkii::sim
