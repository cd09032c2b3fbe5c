// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/chip/data_accesses.h"

#include <algorithm>

namespace mkii::sim {

DataAccesses DecodeDataAccesses(uint16_t opcode, uint16_t nextWord, std::span<const uint8_t, 32> registers, uint16_t sp,
                                uint8_t returnBytes) {
  DataAccesses out;
  ForEachDataAccess(opcode, nextWord, registers, sp, returnBytes,
                    [&out](uint16_t address, bool write) { out.Add(address, write); });
  return out;
}

// Made from the decoder itself, so the two cannot disagree: whether an opcode accesses data
// does not depend on the registers, the next word or the stack pointer.
const DataOpcodeSet& DataAccessOpcodes() {
  static const DataOpcodeSet opcodes = [] {
    DataOpcodeSet set;
    const std::array<uint8_t, 32> registers{};
    for (uint32_t opcode = 0; opcode < set.size(); ++opcode) {
      set[opcode] = DecodeDataAccesses(static_cast<uint16_t>(opcode), 0, registers, 0x100, 2).count > 0;
    }
    return set;
  }();
  return opcodes;
}

// Two register files and stack pointers that differ in every byte: an address made from
// either gives two answers.
const DataOpcodeSet& MovingAccessOpcodes() {
  static const DataOpcodeSet opcodes = [] {
    DataOpcodeSet set;
    std::array<uint8_t, 32> low{}, high{};
    high.fill(0x5A);
    const auto same = [](const DataAccesses& a, const DataAccesses& b) {
      return std::ranges::equal(
          a.All(), b.All(), [](DataAccess x, DataAccess y) { return x.address == y.address && x.write == y.write; });
    };
    for (uint32_t opcode = 0; opcode < set.size(); ++opcode) {
      const auto code = static_cast<uint16_t>(opcode);
      set[opcode] = !same(DecodeDataAccesses(code, 0, low, 0x0100, 2), DecodeDataAccesses(code, 0, high, 0x1A5A, 2));
    }
    return set;
  }();
  return opcodes;
}

}  // namespace mkii::sim
