// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/values.h"

#include <charconv>

#include "programming/cli_error.h"

namespace mkii::cli {

std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t limit) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) base = 16;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) base = 2;
  if (base != 10) text.remove_prefix(2);
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || value > limit) return std::nullopt;
  return value;
}

uint8_t ParseByte(std::string_view text) {
  const std::optional<uint64_t> value = ParseNumber(text, 0xFF);
  if (!value) {
    throw UsageError("\"" + std::string(text) + "\" is not a byte value (0 to 255 as 0xE4, 0b11100100 or 228)");
  }
  return static_cast<uint8_t>(*value);
}

std::vector<uint8_t> ParseBytes(const std::vector<std::string>& texts) {
  std::vector<uint8_t> bytes;
  for (const std::string& text : texts) bytes.push_back(ParseByte(text));
  return bytes;
}

std::optional<std::vector<uint8_t>> ByteList(std::string_view text) {
  std::vector<uint8_t> bytes;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::optional<uint64_t> value = ParseNumber(text.substr(0, comma), 0xFF);
    if (!value) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(*value));
    if (comma == std::string_view::npos) return bytes;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace mkii::cli
