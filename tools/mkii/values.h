// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Numbers as the field's tools take them: 0x hexadecimal, 0b binary, otherwise decimal (a
// leading zero does not make octal). "0xE4", "228" and "0b11100100" are one value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mkii::cli {

inline constexpr char kNumberHelp[] = "0x hex, 0b binary, else decimal";

// Nothing for text that is not a number in one of these forms, or that exceeds the limit.
std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t limit = UINT64_MAX);

// Bytes; throws a usage error naming the bad text and saying the accepted forms.
uint8_t ParseByte(std::string_view text);
std::vector<uint8_t> ParseBytes(const std::vector<std::string>& texts);
// "0xE2,0xD9,0xFD" as bytes; nothing when the text is not such a list.
std::optional<std::vector<uint8_t>> ByteList(std::string_view text);

}  // namespace mkii::cli
