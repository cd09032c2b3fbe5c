// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The fuse options of the Fuses page: one list line per option, written for the fuses of an
// ATmega128. Fuse bytes are a triple, index 0 low, 1 high, 2 extended; a bit is programmed
// when it is 0.

#include <array>
#include <cstdint>
#include <span>

#include "toolwindow/option_list.h"

namespace mkii {

using FuseBytes = std::array<uint8_t, 3>;

inline constexpr int kLowFuse = 0;
inline constexpr int kHighFuse = 1;
inline constexpr int kExtendedFuse = 2;

struct FuseOption {
  const char* text;  // null ends the table
  uint32_t mask;     // the bits of the byte that the option covers
  uint32_t value;    // the pattern of those bits that it stands for
  int32_t byte;      // kLowFuse, kHighFuse or kExtendedFuse
};

// 72 options, then a row whose text is null. The row index is the list's item index.
extern const FuseOption FuseOptionTable[];

// The rows before the terminating one.
std::span<const FuseOption> FuseOptions();

// The one-of groups, in list order: boot flash size, brown-out level, clock source.
extern const std::array<OptionGroup, 3> FuseGroups;

}  // namespace mkii
