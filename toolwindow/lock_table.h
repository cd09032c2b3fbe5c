// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The lock modes of the LockBits page. The lock byte holds the general lock mode in bits
// 1..0, the application section's protection in bits 3..2 and the boot loader section's in
// bits 5..4; bits 7..6 carry no option. A bit is programmed when it is 0.

#include <array>
#include <cstdint>
#include <span>

#include "toolwindow/option_list.h"

namespace mkii {

struct LockOption {
  const char* text;  // null ends the table
  uint32_t mask;
  uint32_t value;
};

// 11 options, then a row whose text is null. The row index is the list's item index.
extern const LockOption LockOptionTable[];

// The rows before the terminating one.
std::span<const LockOption> LockOptions();

// The one-of groups: general lock mode, application section, boot loader section.
extern const std::array<OptionGroup, 3> LockGroups;

// Bits 1..0 other than 11: no further programming until a chip erase.
inline constexpr uint8_t kGeneralLockMask = 0x03;

}  // namespace mkii
