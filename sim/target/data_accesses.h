// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The data-space accesses an AVR instruction is about to make, decoded from its opcode and
// the registers before it runs: loads and stores, stack pushes and pops (calls and returns
// too), I/O and bit instructions. Data breakpoints compare these with their addresses, so
// they see SRAM and I/O accesses alike without per-address hooks in the core.

#include <array>
#include <cstdint>
#include <span>

namespace mkii::sim {

struct DataAccess {
  uint16_t address = 0;
  bool write = false;
};

struct DataAccesses {
  std::array<DataAccess, 3> list{};
  uint8_t count = 0;
  void Add(uint16_t address, bool write) { list[count++] = {address, write}; }
  std::span<const DataAccess> All() const { return std::span(list).first(count); }
};

// registers: r0 to r31; sp: the stack pointer; returnBytes: 2, or 3 on parts with more than
// 128 KiB of flash.
DataAccesses DecodeDataAccesses(uint16_t opcode, uint16_t nextWord, std::span<const uint8_t, 32> registers, uint16_t sp,
                                uint8_t returnBytes);

}  // namespace mkii::sim
