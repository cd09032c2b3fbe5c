// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the fuse and lock bits of every part in the part table mean, and the checks that keep
// a write from locking the emulator out of the part.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device_profiles.h"

namespace mkii {

// One value of a field's bits, in place (masked, not shifted).
struct FieldChoice {
  uint8_t value;
  std::string_view text;
};

// A single bit or a group of bits of one byte; a bit is programmed when it is 0.
struct FuseField {
  std::string_view name;  // as the datasheet writes it: "JTAGEN", "BOOTSZ", "SUT/CKSEL"
  uint8_t byte;           // fuses: 0 low, 1 high, 2 extended; the lock byte: 0
  uint8_t mask;
  std::span<const FieldChoice> choices;  // a value not listed is reserved
  uint8_t splitMask = 0;                 // bits shown after a '/' (the CKSEL bits of SUT/CKSEL)
};

struct DecodedField {
  std::string name;
  std::string bits;  // most significant first: "0", "00", "10/0001"
  std::string meaning;
};

struct PartBits {
  std::string_view part;
  std::span<const FuseField> fuses;
  std::span<const FuseField> lock;
  std::string_view clockSources;         // the part table's CKSEL letters
  std::span<const FuseFieldInfo> table;  // the part table's fields
};

// The tables of a part (datasheet name or short id, case-insensitive), built from the part
// table; nullptr for a part the table does not know.
const PartBits* FindPartBits(std::string_view part);

// What the low fuse's CKSEL bits select.
ClockSource ClockSourceOf(const PartBits& part, uint8_t lowFuse);

// fuses[0] low, [1] high, [2] extended (when the part has one).
std::vector<DecodedField> DecodeFuses(const PartBits& part, std::span<const uint8_t> fuses);
std::vector<DecodedField> DecodeLock(const PartBits& part, uint8_t lock);

std::string_view ClockSourceName(ClockSource source);

// Why writing wanted over current could cut the emulator off the part; empty when it cannot.
std::vector<std::string> FuseWriteHazards(const PartBits& part, std::span<const uint8_t> current,
                                          std::span<const uint8_t> wanted);
std::vector<std::string> LockWriteHazards(uint8_t wanted);

// Lock modes 2 and 3 stop all further programming (flash, EEPROM, fuses) until a chip erase.
bool LockBlocksProgramming(uint8_t lock);
// Lock mode 3 (LB1 and LB2 programmed) also stops verification: flash and EEPROM read as 0xFF.
bool LockBlocksVerification(uint8_t lock);

}  // namespace mkii
