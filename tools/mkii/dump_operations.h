// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Looking at memory a few bytes at a time: a range of flash, EEPROM or SRAM as a hex dump,
// and single EEPROM bytes written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/mkii/operations.h"

namespace mkii::cli {

enum class DumpMemory { Flash, Eeprom, Sram };

struct MemoryRange {
  uint32_t address;
  uint32_t length;
};

// "ADDR:LEN" (each a number as mkii takes them, LEN at least 1); nothing for other text.
std::optional<MemoryRange> ParseRange(std::string_view text);

// "00100  0c 94 46 00 ...  |..F.|": sixteen bytes a line, as hexdump -C shows them.
std::string HexDump(uint32_t firstAddress, const std::vector<uint8_t>& bytes);

// The range (the whole memory without one) as a hex dump into the file. SRAM addresses are
// data-space addresses, read over JTAG.
void DumpTarget(const OperationContext& context, const OutputFile& file, DumpMemory memory,
                const std::optional<MemoryRange>& range);

// EEPROM bytes from address on, read back and compared.
void WriteEepromBytes(const OperationContext& context, uint32_t address, const std::vector<uint8_t>& bytes);

}  // namespace mkii::cli
