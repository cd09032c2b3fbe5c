// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/gdbserver/rsp_packet.h"

#include <array>

namespace mkii::gdb {
namespace {

constexpr std::array<char, 16> kDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                          '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
constexpr std::array<char, 16> kUpperDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

bool NeedsEscape(char c) { return c == '$' || c == '#' || c == '}' || c == '*'; }

void AppendHexByte(std::string& out, uint8_t byte, const std::array<char, 16>& digits = kDigits) {
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0F]);
}

}  // namespace

void PacketReader::Feed(std::string_view bytes, std::vector<Input>& out) {
  for (char byte : bytes) Take(byte, out);
}

void PacketReader::Take(char byte, std::vector<Input>& out) {
  switch (state_) {
    case State::Idle:
      if (byte == '$') {
        state_ = State::Payload;
        payload_.clear();
        oversized_ = false;
        sum_ = 0;
      } else if (byte == kInterruptByte) {
        out.push_back({InputKind::Interrupt, {}});
      } else if (byte == '+') {
        out.push_back({InputKind::Ack, {}});
      } else if (byte == '-') {
        out.push_back({InputKind::Nak, {}});
      }
      return;
    case State::Payload:
      if (byte == '#') {
        state_ = State::Checksum1;
      } else if (byte == '$') {  // a lost '#': the new packet wins
        payload_.clear();
        oversized_ = false;
        sum_ = 0;
      } else {
        sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(byte));
        if (payload_.size() < kMaxPayload) {
          payload_.push_back(byte);
        } else {
          oversized_ = true;
        }
      }
      return;
    case State::Checksum1:
      checksumHigh_ = HexDigitValue(byte);
      checksumValid_ = checksumHigh_ >= 0;
      state_ = State::Checksum2;
      return;
    case State::Checksum2: {
      const int low = HexDigitValue(byte);
      checksumValid_ = checksumValid_ && low >= 0 && ((checksumHigh_ << 4) | low) == sum_;
      Finish(out);
      return;
    }
  }
}

void PacketReader::Finish(std::vector<Input>& out) {
  state_ = State::Idle;
  if (!checksumValid_) {
    out.push_back({InputKind::BadPacket, {}});
  } else if (oversized_) {
    out.push_back({InputKind::Oversized, {}});
  } else {
    out.push_back({InputKind::Packet, std::move(payload_)});
  }
  payload_ = std::string();
}

std::string EncodePacket(std::string_view payload) {
  std::string packet = "$";
  uint8_t sum = 0;
  const auto put = [&](char c) {
    packet.push_back(c);
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  };
  for (char c : payload) {
    if (NeedsEscape(c)) {
      put('}');
      put(static_cast<char>(c ^ 0x20));
    } else {
      put(c);
    }
  }
  packet.push_back('#');
  AppendHexByte(packet, sum);
  return packet;
}

std::optional<std::vector<uint8_t>> UnescapeBinary(std::string_view data) {
  std::vector<uint8_t> bytes;
  bytes.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '}') {
      bytes.push_back(static_cast<uint8_t>(data[i]));
      continue;
    }
    if (++i == data.size()) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(data[i] ^ 0x20));
  }
  return bytes;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) AppendHexByte(hex, byte);
  return hex;
}

std::string ToHex(std::string_view text) {
  return ToHex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigitValue(hex[i]);
    const int low = HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>((high << 4) | low));
  }
  return bytes;
}

std::optional<uint64_t> ParseHexNumber(std::string_view hex) {
  if (hex.empty() || hex.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (char digit : hex) {
    const int nibble = HexDigitValue(digit);
    if (nibble < 0) return std::nullopt;
    value = (value << 4) | static_cast<uint64_t>(nibble);
  }
  return value;
}

int HexDigitValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

std::string LittleEndianHex(uint32_t value, std::size_t width) {
  std::string hex;
  for (std::size_t i = 0; i < width; ++i) AppendHexByte(hex, static_cast<uint8_t>(value >> (8 * i)));
  return hex;
}

std::string HexByte(uint8_t value) {
  std::string text = "0x";
  AppendHexByte(text, value, kUpperDigits);
  return text;
}

std::string HexBytes(std::span<const uint8_t> bytes, std::string_view separator) {
  std::string text;
  for (const uint8_t byte : bytes) {
    if (!text.empty()) text += separator;
    AppendHexByte(text, byte, kUpperDigits);
  }
  return text;
}

}  // namespace mkii::gdb
