// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the fuse and lock bits of every part in the part table mean, and the checks that keep
// a write from locking the emulator out of the part.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devices/board_clock.h"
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

// The first of the part's fields whose value in these bytes its device file does not name (a
// reserved value), or nullptr when each holds a named one; decoding calls such a value
// "reserved". The fields are the device file's (SUT_CKSEL whole, not split as decoded).
const NamedFieldInfo* ReservedFuseValue(const PartBits& part, std::span<const uint8_t> fuses);
const NamedFieldInfo* ReservedLockValue(const PartBits& part, uint8_t lock);

std::string_view ClockSourceName(ClockSource source);

// The start-up time SUT selects with the clock source CKSEL selects, after the datasheets'
// start-up tables: "6 CK + 14 CK + 65 ms (slowly rising power)", "reserved", or "" where the
// facts hold no table (the ATmega16/32/64/128 decode SUT with CKSEL; the ATmega406).
std::string_view StartUpTime(const DeviceProfile& part, uint8_t lowFuse);

// The interface a run reaches the part through.
enum class ProgrammingInterface { Jtag, Isp };

// Why writing wanted over current could cut the emulator off the part; empty when it cannot.
// A crystal or an external clock the fuses select from the board passes when the user named
// the board's clock and it runs that setting (BoardClockMismatch).
std::vector<std::string> FuseWriteHazards(const PartBits& part, std::span<const uint8_t> current,
                                          std::span<const uint8_t> wanted,
                                          ProgrammingInterface via = ProgrammingInterface::Jtag,
                                          const std::optional<BoardClock>& board = std::nullopt);

// Each field of wanted set to a value the part's documents do not name (the decode's
// "reserved"), and bits that belong to no field written 0: the guard refuses them all.
std::vector<std::string> ReservedValueHazards(const PartBits& part, std::span<const uint8_t> wanted);

// What one fuse byte (0 low, 1 high, 2 extended) of fuses means, field by field:
// "M103C 0 (ATmega103 compatibility mode), WDTON 0 (watchdog timer always on)".
std::string DescribeFuseByte(const PartBits& part, std::span<const uint8_t> fuses, uint8_t byte);
std::string DescribeLockByte(const PartBits& part, uint8_t lock);

// A change of clock source the board may lack, or a reserved setting; empty when neither.
std::vector<std::string> ClockHazards(const PartBits& part, std::span<const uint8_t> current,
                                      std::span<const uint8_t> wanted, std::string_view interfaceName,
                                      const std::optional<BoardClock>& board = std::nullopt);
// Whether the guard finds a change to a crystal or an external clock from the board, which
// naming the board's clock can let through: a refusal then says how to name it.
bool BoardClockConcerns(const PartBits& part, std::span<const uint8_t> current, std::span<const uint8_t> wanted);
// Why writing the lock byte over fuses (the fuses it will meet; empty when not known) could cut
// the emulator off the part. Lock modes 2 and 3 stop programming only until a chip erase,
// which JTAG and ISP always offer, so they are refused only where DWEN is (or may be)
// programmed: the lock bits then switch debugWIRE off while it holds the reset pin ISP needs.
std::vector<std::string> LockWriteHazards(const DeviceProfile& part, uint8_t wanted, std::span<const uint8_t> fuses);
// What lock modes 2 and 3 stop until a chip erase, for a note; empty for other values.
std::string LockModeNote(const DeviceProfile& part, uint8_t wanted);

// Lock modes 2 and 3 (the part's LB bits not all unprogrammed) stop all further programming
// (flash, EEPROM, fuses) until a chip erase; mode 3 (LB all programmed) stops verification too.
bool LockBlocksProgramming(const DeviceProfile& part, uint8_t lock);
bool LockBlocksVerification(const DeviceProfile& part, uint8_t lock);

}  // namespace mkii
