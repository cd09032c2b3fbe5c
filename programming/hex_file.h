// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Intel HEX files: the reader that turns a flash (.hex) or EEPROM (.eep) file into a chain
// of memory requests, and the writer that turns blocks read from the target into records.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "mkii/debug_agent.h"
#include "programming/message_log.h"

namespace mkii {

// A chain of memory requests that owns its records and their buffers. Records keep the
// order in which they were appended and stay where they are until the chain is cleared.
class MemoryChain {
 public:
  MemoryChain() = default;
  MemoryChain(const MemoryChain&) = delete;
  MemoryChain& operator=(const MemoryChain&) = delete;
  MemoryChain(MemoryChain&&) = default;
  MemoryChain& operator=(MemoryChain&&) = default;

  // Appends a request with a zero-filled buffer of length bytes.
  MemoryRequest& Append(uint32_t memoryType, uint32_t address, std::size_t length);
  // Appends a request holding a copy of bytes.
  MemoryRequest& Append(uint32_t memoryType, uint32_t address, std::span<const uint8_t> bytes);

  MemoryRequest* First() { return requests_.empty() ? nullptr : &requests_.front(); }
  const MemoryRequest* First() const { return requests_.empty() ? nullptr : &requests_.front(); }
  std::size_t Size() const { return requests_.size(); }
  bool Empty() const { return requests_.empty(); }
  void Clear();

 private:
  uint8_t* Allocate(std::size_t length);  // not filled
  MemoryRequest& AppendUnfilled(uint32_t memoryType, uint32_t address, std::size_t length);

  std::deque<MemoryRequest> requests_;  // a deque never moves its elements on append
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  std::size_t chunkFree_ = 0;
  uint8_t* chunkNext_ = nullptr;
  std::size_t lastChunkSize_ = 0;
};

// Longest line the reader accepts, without its line end.
inline constexpr std::size_t kMaxHexLineLength = 2047;

// The line that ends a file; the read operations append it, without a line end, once the
// whole read has succeeded.
inline constexpr std::string_view kHexEndOfFileLine = ":00000001FF";

// Reads the file at path into chain, one request of memoryType per data record, in file
// order. On failure appends one line to log saying why (the file cannot be opened, or which
// line is damaged and how), leaves chain empty and returns false. Nothing of a damaged file
// is ever handed on.
bool ReadHexFile(MemoryChain& chain, uint32_t memoryType, std::string_view path, MessageLog& log);

// The same reader handing each data record to take as it is read (address, bytes), in file
// order, with nothing kept. On failure it appends one line to log and returns false; what
// take was handed of a file that then fails is the caller's to drop.
using HexRecordSink = std::function<void(uint32_t address, std::span<const uint8_t> bytes)>;
bool ReadHexRecords(std::string_view path, MessageLog& log, const HexRecordSink& take);

// The two's complement of the low byte of the sum of bytes.
uint8_t HexChecksum(std::span<const uint8_t> bytes);

// Writes blocks of target memory as records of at most 16 bytes, starting a new extended
// segment address record whenever a record lies beyond the current 64 KiB segment. Lines end
// in CR LF. One writer per file: the segment base starts at 0.
class HexWriter {
 public:
  explicit HexWriter(std::ostream& file) : file_(file) {}

  // Appends the block's records. False when the file could not be written or an address lies
  // beyond what segment records reach (1 MiB); the records written so far stay in the file.
  bool WriteBlock(uint32_t address, std::span<const uint8_t> bytes);

 private:
  bool StartSegment(uint64_t address);
  void WriteDataRecord(uint16_t offset, std::span<const uint8_t> bytes);

  std::ostream& file_;
  uint64_t segmentBase_ = 0;
};

}  // namespace mkii
