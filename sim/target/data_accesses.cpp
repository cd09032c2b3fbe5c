// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/target/data_accesses.h"

namespace mkii::sim {
namespace {

constexpr uint16_t kIoOffset = 0x20;  // I/O address 0 is data address 0x20

uint16_t Pair(std::span<const uint8_t, 32> registers, unsigned low) {
  return static_cast<uint16_t>(registers[low] | (registers[low + 1] << 8));
}

// LD/ST through X, Y or Z with post-increment or pre-decrement (1001 00sd dddd pprr).
bool PointerAccess(uint16_t opcode, std::span<const uint8_t, 32> registers, DataAccesses& out) {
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
  out.Add(predecrement ? static_cast<uint16_t>(address - 1) : address, write);
  return true;
}

void StackPushes(uint16_t sp, uint8_t bytes, DataAccesses& out) {
  for (uint8_t i = 0; i < bytes; ++i) out.Add(static_cast<uint16_t>(sp - i), true);
}

void StackPops(uint16_t sp, uint8_t bytes, DataAccesses& out) {
  for (uint8_t i = 1; i <= bytes; ++i) out.Add(static_cast<uint16_t>(sp + i), false);
}

}  // namespace

DataAccesses DecodeDataAccesses(uint16_t opcode, uint16_t nextWord, std::span<const uint8_t, 32> registers, uint16_t sp,
                                uint8_t returnBytes) {
  DataAccesses out;
  if ((opcode & 0xFC0F) == 0x9000) {  // LDS, STS
    out.Add(nextWord, (opcode & 0x0200) != 0);
  } else if ((opcode & 0xFC0F) == 0x900F) {  // POP, PUSH
    if (opcode & 0x0200) {
      out.Add(sp, true);
    } else {
      out.Add(static_cast<uint16_t>(sp + 1), false);
    }
  } else if (PointerAccess(opcode, registers, out)) {
  } else if ((opcode & 0xD000) == 0x8000) {  // LD/ST Y or Z with displacement (q may be 0)
    const unsigned q = ((opcode >> 8) & 0x20) | ((opcode >> 7) & 0x18) | (opcode & 0x07);
    const uint16_t base = Pair(registers, (opcode & 0x0008) ? 28 : 30);
    out.Add(static_cast<uint16_t>(base + q), (opcode & 0x0200) != 0);
  } else if ((opcode & 0xF000) == 0xB000) {  // IN, OUT
    const uint16_t io = static_cast<uint16_t>(((opcode >> 5) & 0x30) | (opcode & 0x0F));
    out.Add(io + kIoOffset, (opcode & 0x0800) != 0);
  } else if ((opcode & 0xFC00) == 0x9800) {  // CBI, SBIC, SBI, SBIS
    const uint16_t address = static_cast<uint16_t>(((opcode >> 3) & 0x1F) + kIoOffset);
    out.Add(address, false);
    if ((opcode & 0x0100) == 0) out.Add(address, true);  // CBI and SBI write the register back
  } else if ((opcode & 0xFE0E) == 0x940E || (opcode & 0xF000) == 0xD000 || (opcode & 0xFFEF) == 0x9509) {
    StackPushes(sp, returnBytes, out);  // CALL, RCALL, ICALL, EICALL
  } else if ((opcode & 0xFFEF) == 0x9508) {
    StackPops(sp, returnBytes, out);  // RET, RETI
  }
  return out;
}

}  // namespace mkii::sim
