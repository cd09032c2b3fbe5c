// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// GDB's remote serial protocol on the byte level: framing ($payload#checksum), the
// acknowledgements, the interrupt byte, and the hex and binary encodings of the payloads.
// Pure functions and one incremental reader, so a fuzzer can drive them on their own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mkii::gdb {

// Largest payload accepted (and advertised as PacketSize); longer packets are refused
// without being kept.
inline constexpr std::size_t kMaxPayload = 16384;
inline constexpr char kInterruptByte = 0x03;

enum class InputKind {
  Packet,     // a well-formed packet; payload holds its (still escaped) contents
  Interrupt,  // the interrupt byte outside a packet
  Ack,        // '+'
  Nak,        // '-'
  BadPacket,  // checksum mismatch or bad checksum digits: answer '-'
  Oversized,  // intact but longer than kMaxPayload: sending it again cannot help, so an error
};

struct Input {
  InputKind kind;
  std::string payload;
};

// Splits the byte stream from gdb into inputs. Bytes outside a packet other than the
// interrupt and the acknowledgements are ignored; a '$' inside a packet starts it over.
class PacketReader {
 public:
  // Appends every input completed by bytes to out.
  void Feed(std::string_view bytes, std::vector<Input>& out);

 private:
  enum class State { Idle, Payload, Checksum1, Checksum2 };

  void Take(char byte, std::vector<Input>& out);
  void Finish(std::vector<Input>& out);

  State state_ = State::Idle;
  std::string payload_;
  bool oversized_ = false;
  uint8_t sum_ = 0;
  int checksumHigh_ = 0;
  bool checksumValid_ = true;
};

// "$payload#xx" with '$', '#', '}' and '*' escaped.
std::string EncodePacket(std::string_view payload);

// Undoes the '}' escapes of a binary payload (X, vFlashWrite); nothing for a dangling '}'.
std::optional<std::vector<uint8_t>> UnescapeBinary(std::string_view data);

// Two hex digits per byte, lower case.
std::string ToHex(std::span<const uint8_t> bytes);
std::string ToHex(std::string_view text);
// Nothing for an odd length or a non-hex digit.
std::optional<std::vector<uint8_t>> FromHex(std::string_view hex);
// A hex number of at most 16 digits; nothing when empty or malformed.
std::optional<uint64_t> ParseHexNumber(std::string_view hex);
// The value of one hex digit, or -1.
int HexDigitValue(char digit);

// Little-endian hex of value's low width bytes (register contents in g and p replies).
std::string LittleEndianHex(uint32_t value, std::size_t width);

// How messages show bytes to a person: upper case, a byte alone as "0x1E", a run of bytes
// (a signature, a serial number) as digit pairs joined by separator.
std::string HexByte(uint8_t value);
std::string HexBytes(std::span<const uint8_t> bytes, std::string_view separator = " ");

}  // namespace mkii::gdb
