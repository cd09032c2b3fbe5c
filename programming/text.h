// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// printf-style formatting into a std::string, and the hex forms the tool prints.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace mkii {

template <typename... Values>
std::string Format(const char* format, Values... values) {
  const int length = std::snprintf(nullptr, 0, format, values...);
  if (length <= 0) return {};
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, values...);
  text.pop_back();
  return text;
}

inline std::string HexByte(uint8_t value) { return Format("0x%02X", value); }

// "1E 97 02"
inline std::string HexBytes(std::span<const uint8_t> bytes) {
  std::string text;
  for (const uint8_t byte : bytes) text += Format(text.empty() ? "%02X" : " %02X", byte);
  return text;
}

}  // namespace mkii
