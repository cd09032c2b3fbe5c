// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/chip/data_accesses.h"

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

}  // namespace mkii::sim
