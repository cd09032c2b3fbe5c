// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The emulator's message frame: 0x1B, sequence number, body size, 0x0E, body, CRC-16.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/protocol_facts.h"

namespace mkii {

inline constexpr uint8_t kFrameStart = protocol::kFrameStart.Byte();
inline constexpr uint8_t kFrameToken = protocol::kFrameToken.Byte();
inline constexpr size_t kFrameHeaderSize = protocol::kFrameHeader.value;
inline constexpr size_t kFrameOverhead = 10;  // header and CRC
inline constexpr uint16_t kEventSequence = static_cast<uint16_t>(protocol::kEventSequence.value);
inline constexpr uint16_t kCrcStart = static_cast<uint16_t>(protocol::kCrcStart.value);

// CRC-16/MCRF4XX, table-driven; a length of 0 returns the start value.
uint16_t FrameCrc(std::span<const uint8_t> bytes, uint16_t start = kCrcStart);

// A fresh buffer of exactly body + 10 bytes.
std::vector<uint8_t> EncodeFrame(uint16_t sequence, std::span<const uint8_t> body);

struct DecodedFrame {
  uint16_t sequence;
  uint32_t bodySize;
  std::span<const uint8_t> body;  // points into the received bytes
};

// Valid frames only: at least 11 bytes, start byte, CRC over the received bytes less the
// last two, token, and a size field that fits in what arrived.
std::optional<DecodedFrame> DecodeFrame(std::span<const uint8_t> received);

// Sequence number of a received frame without decoding it (bytes 1 and 2); needs 3 bytes.
std::optional<uint16_t> PeekSequence(std::span<const uint8_t> received);

// The process-wide command numbers: 0 to 0xFFFE, then 0 again; 0xFFFF is never handed out.
uint16_t NextSequenceNumber();
// The number the next command will get.
uint16_t PendingSequenceNumber();
// Puts the counter at a value (tests of the wrap); 0xFFFF counts as 0.
void SetSequenceCounter(uint16_t value);

}  // namespace mkii
