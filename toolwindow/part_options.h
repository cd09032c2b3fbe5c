// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The option lists of the Fuses and LockBits pages for the part the host names: for the
// ATmega128 the documented tables, for every other part of the part table its own fuses and
// lock bits in the same style and with the same one-of groups.

#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolwindow/fuse_table.h"
#include "toolwindow/lock_table.h"
#include "toolwindow/option_list.h"

namespace mkii {

// Where a fuse bit lies; byte -1 where the part has no such bit.
struct FuseBitPlace {
  int byte = -1;
  uint8_t mask = 0;
};

struct FuseOptionList {
  std::string part;                          // as the part table writes it
  std::vector<FuseOption> options;           // the list's rows, in item order
  std::vector<OptionGroup> groups;           // the one-of groups, in list order
  size_t fuseCount = 3;                      // fuse bytes the part has (low, high[, extended])
  FuseBitPlace jtagEnable{kHighFuse, 0x40};  // JTAGEN
  FuseBitPlace spiEnable{kHighFuse, 0x20};   // SPIEN
  std::deque<std::string> texts;             // the rows' texts, where they are not constants
};

struct LockOptionList {
  std::string part;
  std::vector<LockOption> options;
  std::vector<OptionGroup> groups;
};

// The lists for the named part (datasheet name or short id, case-insensitive); nullptr for a
// part the part table does not know. The lists live as long as the program.
const FuseOptionList* FuseOptionsFor(std::string_view part);
const LockOptionList* LockOptionsFor(std::string_view part);

// The ATmega128's documented lists.
const FuseOptionList& Atmega128FuseOptions();
const LockOptionList& Atmega128LockOptions();

// The line an option page shows, and logs, for a part the part table does not know.
std::string UnknownPartLine(std::string_view part, const char* what);

}  // namespace mkii
