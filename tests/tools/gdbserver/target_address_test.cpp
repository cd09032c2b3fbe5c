// SPDX-License-Identifier: GPL-3.0-or-later
// avr-gdb's address spaces as the server maps them onto the part's memories.

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/required_part.h"
#include "tools/gdbserver/target.h"

namespace mkii::gdb {
namespace {

TEST(Locate, MapsEachSpaceAndRefusesWhatLeavesIt) {
  const DeviceProfile& atmega128 = RequiredPart("ATmega128");
  struct Case {
    uint64_t address;
    uint64_t length;
    std::optional<Space> space;
    uint32_t offset;
  };
  const Case cases[] = {
      {0x000000, 2, Space::Flash, 0},      {0x01FFFE, 2, Space::Flash, 0x1FFFE},
      {0x01FFFF, 2, std::nullopt, 0},      {0x020000, 1, std::nullopt, 0},
      {0x800000, 32, Space::Data, 0},      {0x8010FF, 1, Space::Data, 0x10FF},
      {0x801100, 1, std::nullopt, 0},      {0x810000, 4, Space::Eeprom, 0},
      {0x810FFF, 1, Space::Eeprom, 0xFFF}, {0x811000, 1, std::nullopt, 0},
      {0x820000, 3, Space::Fuses, 0},      {0x820002, 2, std::nullopt, 0},
      {0x830000, 1, Space::Lock, 0},       {0x840000, 3, Space::Signature, 0},
      {0x840003, 1, std::nullopt, 0},      {0xFFFFFFFFFFFFFFFF, 1, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const std::optional<Location> where = Locate(atmega128, c.address, c.length);
    ASSERT_EQ(where.has_value(), c.space.has_value()) << std::hex << c.address;
    if (!where) continue;
    EXPECT_EQ(where->space, *c.space) << std::hex << c.address;
    EXPECT_EQ(where->offset, c.offset) << std::hex << c.address;
  }
}

}  // namespace
}  // namespace mkii::gdb
