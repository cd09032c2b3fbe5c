// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/frame.h"

#include <array>

namespace mkii {
namespace {

constexpr uint16_t kReversedPolynomial = 0x8408;

constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned index = 0; index < 256; ++index) {
    uint16_t value = static_cast<uint16_t>(index);
    for (int bit = 0; bit < 8; ++bit) {
      value =
          (value & 1) ? static_cast<uint16_t>((value >> 1) ^ kReversedPolynomial) : static_cast<uint16_t>(value >> 1);
    }
    table[index] = value;
  }
  return table;
}

constexpr auto kCrcTable = MakeCrcTable();

uint16_t sequenceCounter = 0;

}  // namespace

uint16_t FrameCrc(std::span<const uint8_t> bytes, uint16_t start) {
  uint16_t crc = start;
  for (uint8_t byte : bytes) crc = static_cast<uint16_t>(kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8));
  return crc;
}

std::vector<uint8_t> EncodeFrame(uint16_t sequence, std::span<const uint8_t> body) {
  const auto size = static_cast<uint32_t>(body.size());
  std::vector<uint8_t> frame(body.size() + kFrameOverhead);
  frame[0] = kFrameStart;
  frame[1] = static_cast<uint8_t>(sequence);
  frame[2] = static_cast<uint8_t>(sequence >> 8);
  for (int i = 0; i < 4; ++i) frame[3 + i] = static_cast<uint8_t>(size >> (8 * i));
  frame[7] = kFrameToken;
  std::copy(body.begin(), body.end(), frame.begin() + kFrameHeaderSize);
  const uint16_t crc = FrameCrc(std::span(frame).first(body.size() + kFrameHeaderSize));
  frame[body.size() + 8] = static_cast<uint8_t>(crc);
  frame[body.size() + 9] = static_cast<uint8_t>(crc >> 8);
  return frame;
}

std::optional<DecodedFrame> DecodeFrame(std::span<const uint8_t> received) {
  if (received.size() < kFrameOverhead + 1) return std::nullopt;
  if (received[0] != kFrameStart) return std::nullopt;
  const size_t crcAt = received.size() - 2;
  const uint16_t crc = static_cast<uint16_t>(received[crcAt] | (received[crcAt + 1] << 8));
  if (FrameCrc(received.first(crcAt)) != crc) return std::nullopt;
  DecodedFrame frame{};
  frame.sequence = static_cast<uint16_t>(received[1] | (received[2] << 8));
  frame.bodySize = static_cast<uint32_t>(received[3]) | (static_cast<uint32_t>(received[4]) << 8) |
                   (static_cast<uint32_t>(received[5]) << 16) | (static_cast<uint32_t>(received[6]) << 24);
  if (received[7] != kFrameToken) return std::nullopt;
  // A size field larger than what arrived would let a reader run past the received bytes.
  if (frame.bodySize > received.size() - kFrameOverhead) return std::nullopt;
  frame.body = received.subspan(kFrameHeaderSize, frame.bodySize);
  return frame;
}

std::optional<uint16_t> PeekSequence(std::span<const uint8_t> received) {
  if (received.size() < 3) return std::nullopt;
  return static_cast<uint16_t>(received[1] | (received[2] << 8));
}

uint16_t NextSequenceNumber() {
  const uint16_t number = sequenceCounter;
  sequenceCounter = (number == 0xFFFE) ? 0 : static_cast<uint16_t>(number + 1);
  return number;
}

uint16_t PendingSequenceNumber() { return sequenceCounter; }

void SetSequenceCounter(uint16_t value) { sequenceCounter = (value == kEventSequence) ? 0 : value; }

}  // namespace mkii
