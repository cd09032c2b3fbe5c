// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/lock_table.h"

namespace mkii {

// clang-format off
const LockOption LockOptionTable[] = {
    {"Mode 1: No memory lock features enabled", 0x03, 0x03},  // 0
    {"Mode 2: Further programming disabled", 0x03, 0x02},  // 1
    {"Mode 3: Further programming and verification disabled", 0x03, 0x00},  // 2
    {"Application Protection Mode 1: No lock on SPM and LPM in Application Section", 0x0C, 0x0C},  // 3
    {"Application Protection Mode 2: SPM prohibited in Application Section", 0x0C, 0x08},  // 4
    {"Application Protection Mode 3: LPM and SPM prohibited in Application Section", 0x0C, 0x00},  // 5
    {"Application Protection Mode 4: LPM prohibited in Application Section", 0x0C, 0x04},  // 6
    {"Boot Loader Protection Mode 1: No lock on SPM and LPM in Boot Loader Section", 0x30, 0x30},  // 7
    {"Boot Loader Protection Mode 2: SPM prohibited in Boot Loader Section", 0x30, 0x20},  // 8
    {"Boot Loader Protection Mode 3: LPM and SPM prohibited in Boot Loader Section", 0x30, 0x00},  // 9
    {"Boot Loader Protection Mode 4: LPM prohibited in Boot Loader Section", 0x30, 0x10},  // 10
    {nullptr, 0, 0},
};
// clang-format on

std::span<const LockOption> LockOptions() {
  std::size_t count = 0;
  while (LockOptionTable[count].text != nullptr) ++count;
  return {LockOptionTable, count};
}

const std::array<OptionGroup, 3> LockGroups = {{
    {0, 2, "存储器保护位必须需要选择,必须从列表的%d到%d选择一个"},
    {3, 6, "应用存储器保护位必须需要选择,必须从列表的%d到%d选择一个"},
    {7, 10, "引导区存储器保护位必须需要选择,必须从列表的%d到%d选择一个"},
}};

}  // namespace mkii
