// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The data-space accesses an AVR instruction is about to make, decoded from its opcode and
// the registers before it runs: loads and stores, stack pushes and pops (calls and returns
// too), I/O and bit instructions. Data breakpoints compare these with their addresses, so
// they see SRAM and I/O accesses alike without per-address hooks in the core.

#include <array>
#include <bitset>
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

namespace data_access_detail {

inline constexpr uint16_t kIoOffset = 0x20;  // I/O address 0 is data address 0x20

inline uint16_t Pair(std::span<const uint8_t, 32> registers, unsigned low) {
  return static_cast<uint16_t>(registers[low] | (registers[low + 1] << 8));
}

// LD/ST through X, Y or Z with post-increment or pre-decrement (1001 00sd dddd pprr).
template <typename Visit>
bool PointerAccess(uint16_t opcode, std::span<const uint8_t, 32> registers, Visit& visit) {
  if ((opcode & 0xFC00) != 0x9000) return false;
  const bool write = (opcode & 0x0200) != 0;
  const unsigned low = opcode & 0x000F;
  unsigned pointer = 0;
  bool predecrement = false;
  switch (low) {
    case 0x1:
    case 0x2:
      pointer = 30;
      predecrement = low == 0x2;
      break;
    case 0x9:
    case 0xA:
      pointer = 28;
      predecrement = low == 0xA;
      break;
    case 0xC:
    case 0xD:
    case 0xE:
      pointer = 26;
      predecrement = low == 0xE;
      break;
    default:
      return false;
  }
  const uint16_t address = Pair(registers, pointer);
  visit(predecrement ? static_cast<uint16_t>(address - 1) : address, write);
  return true;
}

}  // namespace data_access_detail

// Calls visit(address, write) for each access, in the order the instruction makes them.
// Inline, so that a run with data breakpoints pays only for the comparisons.
// registers: r0 to r31; sp: the stack pointer; returnBytes: 2, or 3 on parts with more than
// 128 KiB of flash.
template <typename Visit>
void ForEachDataAccess(uint16_t opcode, uint16_t nextWord, std::span<const uint8_t, 32> registers, uint16_t sp,
                       uint8_t returnBytes, Visit visit) {
  using namespace data_access_detail;
  if ((opcode & 0xFC0F) == 0x9000) {  // LDS, STS
    visit(nextWord, (opcode & 0x0200) != 0);
  } else if ((opcode & 0xFC0F) == 0x900F) {  // POP, PUSH
    if (opcode & 0x0200) {
      visit(sp, true);
    } else {
      visit(static_cast<uint16_t>(sp + 1), false);
    }
  } else if (PointerAccess(opcode, registers, visit)) {
  } else if ((opcode & 0xD000) == 0x8000) {  // LD/ST Y or Z with displacement (q may be 0)
    const unsigned q = ((opcode >> 8) & 0x20) | ((opcode >> 7) & 0x18) | (opcode & 0x07);
    const uint16_t base = Pair(registers, (opcode & 0x0008) ? 28 : 30);
    visit(static_cast<uint16_t>(base + q), (opcode & 0x0200) != 0);
  } else if ((opcode & 0xF000) == 0xB000) {  // IN, OUT
    const uint16_t io = static_cast<uint16_t>(((opcode >> 5) & 0x30) | (opcode & 0x0F));
    visit(static_cast<uint16_t>(io + kIoOffset), (opcode & 0x0800) != 0);
  } else if ((opcode & 0xFC00) == 0x9800) {  // CBI, SBIC, SBI, SBIS
    const uint16_t address = static_cast<uint16_t>(((opcode >> 3) & 0x1F) + kIoOffset);
    visit(address, false);
    if ((opcode & 0x0100) == 0) visit(address, true);  // CBI and SBI write the register back
  } else if ((opcode & 0xFE0E) == 0x940E || (opcode & 0xF000) == 0xD000 || (opcode & 0xFFEF) == 0x9509) {
    for (uint8_t i = 0; i < returnBytes; ++i) visit(static_cast<uint16_t>(sp - i), true);  // CALL, RCALL, ICALL, EICALL
  } else if ((opcode & 0xFFEF) == 0x9508) {
    for (uint8_t i = 1; i <= returnBytes; ++i) visit(static_cast<uint16_t>(sp + i), false);  // RET, RETI
  }
}

// The same accesses as a list.
DataAccesses DecodeDataAccesses(uint16_t opcode, uint16_t nextWord, std::span<const uint8_t, 32> registers, uint16_t sp,
                                uint8_t returnBytes);

// The opcodes for which DecodeDataAccesses finds any access, by opcode: a run with data
// breakpoints decodes only these, as most instructions touch registers alone.
using DataOpcodeSet = std::bitset<0x10000>;
const DataOpcodeSet& DataAccessOpcodes();

// Of those, the opcodes whose addresses move with the registers or the stack pointer
// (pointers, the stack, calls and returns). The others (direct addresses, I/O) touch the same
// bytes wherever the instruction runs, so a data breakpoint can be ruled out for them once
// per flash word, not once per execution.
const DataOpcodeSet& MovingAccessOpcodes();

}  // namespace mkii::sim
