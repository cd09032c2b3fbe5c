// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/hex_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "platform/utf8_path.h"

namespace mkii {

// ---- MemoryChain ----

namespace {
// Chunks start small and double up to the largest size: a chain of one page (a programming
// job) costs a page, not 64 KiB, and a whole file still takes few chunks.
constexpr std::size_t kFirstChunkSize = 256;
constexpr std::size_t kChunkSize = 64 * 1024;
}  // namespace

uint8_t* MemoryChain::Allocate(std::size_t length) {
  if (length > kChunkSize) {  // a long request gets a chunk of its own
    chunks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(length));
    return chunks_.back().get();
  }
  if (length > chunkFree_ || chunkNext_ == nullptr) {
    const std::size_t size = std::max(length, std::min(kChunkSize, std::max(kFirstChunkSize, lastChunkSize_ * 2)));
    chunks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(size));
    chunkNext_ = chunks_.back().get();
    chunkFree_ = size;
    lastChunkSize_ = size;
  }
  uint8_t* buffer = chunkNext_;
  chunkNext_ += length;
  chunkFree_ -= length;
  return buffer;
}

MemoryRequest& MemoryChain::AppendUnfilled(uint32_t memoryType, uint32_t address, std::size_t length) {
  MemoryRequest request{};
  request.type = memoryType;
  request.address = address;
  request.length = static_cast<uint32_t>(length);
  request.buffer = Allocate(length);
  MemoryRequest* previous = requests_.empty() ? nullptr : &requests_.back();
  requests_.push_back(request);
  if (previous != nullptr) previous->next = &requests_.back();
  return requests_.back();
}

MemoryRequest& MemoryChain::Append(uint32_t memoryType, uint32_t address, std::size_t length) {
  MemoryRequest& request = AppendUnfilled(memoryType, address, length);
  std::fill_n(request.buffer, length, uint8_t{0});
  return request;
}

MemoryRequest& MemoryChain::Append(uint32_t memoryType, uint32_t address, std::span<const uint8_t> bytes) {
  MemoryRequest& request = AppendUnfilled(memoryType, address, bytes.size());
  std::copy(bytes.begin(), bytes.end(), request.buffer);
  return request;
}

void MemoryChain::Clear() {
  requests_.clear();
  chunks_.clear();
  chunkFree_ = 0;
  chunkNext_ = nullptr;
  lastChunkSize_ = 0;
}

// ---- HexChecksum ----

uint8_t HexChecksum(std::span<const uint8_t> bytes) {
  unsigned sum = 0;
  for (uint8_t byte : bytes) sum += byte;
  return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

// ---- ReadHexFile ----

namespace {

constexpr uint8_t kNotHex = 0xFF;

constexpr std::array<uint8_t, 256> MakeHexTable() {
  std::array<uint8_t, 256> table{};
  table.fill(kNotHex);
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['A' + i] = static_cast<uint8_t>(10 + i);
    table['a' + i] = static_cast<uint8_t>(10 + i);
  }
  return table;
}
constexpr std::array<uint8_t, 256> kHexValue = MakeHexTable();

uint8_t HexDigit(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

enum RecordType : uint8_t {
  kData = 0x00,
  kEndOfFile = 0x01,
  kExtendedSegmentAddress = 0x02,
  kStartSegmentAddress = 0x03,
  kExtendedLinearAddress = 0x04,
  kStartLinearAddress = 0x05,
};

// Splits a file into lines without reading it whole. A line longer than the reader's limit
// is cut just past the limit, so that the caller still sees it is too long.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in), buffer_(kChunkSize) {}

  bool Next(std::string_view& line);
  bool ReadFailed() const { return in_.bad(); }

 private:
  static constexpr std::size_t kKeep = kMaxHexLineLength + 2;  // room for a CR and one too many

  bool Refill();
  void Carry(const char* text, std::size_t length);

  std::istream& in_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string carry_;
};

bool LineReader::Refill() {
  if (!in_) return false;
  in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  begin_ = 0;
  end_ = static_cast<std::size_t>(in_.gcount());
  return end_ > 0;
}

void LineReader::Carry(const char* text, std::size_t length) {
  carry_.append(text, std::min(length, kKeep - std::min(kKeep, carry_.size())));
}

bool LineReader::Next(std::string_view& line) {
  carry_.clear();
  bool carrying = false;
  for (;;) {
    if (begin_ == end_ && !Refill()) {
      line = carry_;
      return carrying;
    }
    const char* start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
    if (newline == nullptr) {
      Carry(start, available);
      begin_ = end_;
      carrying = true;
      continue;
    }
    const auto length = static_cast<std::size_t>(newline - start);
    begin_ += length + 1;
    if (!carrying) {
      line = std::string_view(start, length);
    } else {
      Carry(start, length);
      line = carry_;
    }
    return true;
  }
}

std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

std::string Format(const char* format, auto... values) {
  std::array<char, 160> text{};
  std::snprintf(text.data(), text.size(), format, values...);
  return text.data();
}

// One record line, decoded: count, offset (2 bytes), type, data, checksum.
struct Record {
  uint8_t count = 0;
  uint16_t offset = 0;
  uint8_t type = 0;
  std::span<const uint8_t> data;
};

// Decodes and checks one line that starts with ':' and a hex digit. Returns the reason when
// the line is not a sound record.
std::optional<std::string> DecodeRecord(std::string_view line, std::array<uint8_t, 1024>& bytes, Record& record) {
  const std::string_view digits = line.substr(1);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (HexDigit(digits[i]) == kNotHex) {
      const unsigned char c = static_cast<unsigned char>(digits[i]);
      return std::isprint(c) ? Format("'%c' at column %zu is not a hexadecimal digit", c, i + 2)
                             : Format("character 0x%02X at column %zu is not a hexadecimal digit", c, i + 2);
    }
  }
  const std::size_t byteCount = digits.size() / 2;
  for (std::size_t i = 0; i < byteCount; ++i) {
    bytes[i] = static_cast<uint8_t>(HexDigit(digits[2 * i]) << 4 | HexDigit(digits[2 * i + 1]));
  }
  const std::size_t count = digits.size() >= 2 ? bytes[0] : 0;
  const std::size_t expectedDigits = 2 * (count + 5);
  if (digits.size() < expectedDigits) {
    return Format("record too short for its count of %zu data bytes (%zu of %zu digits)", count, digits.size(),
                  expectedDigits);
  }
  if (digits.size() > expectedDigits) {
    const std::size_t extra = digits.size() - expectedDigits;
    return Format("%zu character%s after the checksum", extra, extra == 1 ? "" : "s");
  }
  const uint8_t expected = HexChecksum(std::span(bytes.data(), count + 4));
  const uint8_t found = bytes[count + 4];
  if (expected != found) return Format("checksum mismatch (expected 0x%02X, found 0x%02X)", expected, found);
  record.count = static_cast<uint8_t>(count);
  record.offset = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
  record.type = bytes[3];
  record.data = std::span(bytes.data() + 4, count);
  return std::nullopt;
}

uint32_t BigEndian16(std::span<const uint8_t> data) { return static_cast<uint32_t>(data[0] << 8 | data[1]); }

// Reads the lines of one file, handing on its data records; stops at the end record or the
// first fault.
class HexFileReader {
 public:
  explicit HexFileReader(const HexRecordSink& take) : take_(take) {}

  // The reason the file is refused, with its line number, or nothing when it is sound.
  std::optional<std::string> Read(LineReader& lines);

 private:
  enum class Outcome { Next, End };
  std::optional<std::string> TakeLine(std::string_view line, Outcome& outcome);
  std::optional<std::string> TakeRecord(const Record& record, Outcome& outcome);

  const HexRecordSink& take_;
  uint64_t base_ = 0;  // from the last extended segment or linear address record
  std::array<uint8_t, 1024> bytes_{};
};

std::optional<std::string> HexFileReader::Read(LineReader& lines) {
  std::string_view line;
  for (std::size_t number = 1; lines.Next(line); ++number) {
    Outcome outcome = Outcome::Next;
    if (auto fault = TakeLine(line, outcome)) return Format("line %zu: ", number) + *fault;
    if (outcome == Outcome::End) return std::nullopt;
  }
  if (lines.ReadFailed()) return std::string("could not be read to its end");
  return std::nullopt;
}

std::optional<std::string> HexFileReader::TakeLine(std::string_view line, Outcome& outcome) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxHexLineLength) return Format("line longer than %zu characters", kMaxHexLineLength);
  if (line.size() < 2 || line[0] != ':' || HexDigit(line[1]) == kNotHex) return std::nullopt;  // not a record
  Record record;
  if (auto fault = DecodeRecord(TrimLineEnd(line), bytes_, record)) return fault;
  return TakeRecord(record, outcome);
}

std::optional<std::string> HexFileReader::TakeRecord(const Record& record, Outcome& outcome) {
  switch (record.type) {
    case kData: {
      const uint64_t address = base_ + record.offset;
      if (address + record.count > (uint64_t{1} << 32)) return std::string("data beyond the 4 GiB address space");
      take_(static_cast<uint32_t>(address), record.data);
      return std::nullopt;
    }
    case kEndOfFile:
      outcome = Outcome::End;
      return std::nullopt;
    case kExtendedSegmentAddress:
    case kExtendedLinearAddress:
      if (record.count != 2) {
        return Format("address record of type 0x%02X with %u data bytes, not 2", record.type, record.count);
      }
      base_ = record.type == kExtendedSegmentAddress ? BigEndian16(record.data) << 4 : BigEndian16(record.data) << 16;
      return std::nullopt;
    case kStartSegmentAddress:
    case kStartLinearAddress:
      return std::nullopt;  // an entry point means nothing to a programmer
    default:
      return Format("unknown record type 0x%02X", record.type);
  }
}

// A file that is not text at all: an ELF image, or binary data (a NUL byte near its start, or
// a first character that is a control byte). Reads the start and rewinds.
std::optional<std::string> NotHexText(std::istream& file) {
  std::array<char, 512> head{};
  file.read(head.data(), head.size());
  const auto count = static_cast<std::size_t>(file.gcount());
  file.clear();
  file.seekg(0);
  const std::string_view start(head.data(), count);
  if (start.starts_with("\x7F"
                        "ELF"))
    return std::string("is an ELF file, not Intel HEX");
  const auto first = static_cast<unsigned char>(start.empty() ? ' ' : start.front());
  const bool control = (first < 0x20 && !std::isspace(first)) || first == 0x7F;
  if (control || start.find('\0') != std::string_view::npos) return std::string("is a binary file, not Intel HEX");
  return std::nullopt;
}

}  // namespace

bool ReadHexFile(MemoryChain& chain, uint32_t memoryType, std::string_view path, MessageLog& log) {
  chain.Clear();
  const bool read = ReadHexRecords(
      path, log, [&](uint32_t address, std::span<const uint8_t> bytes) { chain.Append(memoryType, address, bytes); });
  if (!read) chain.Clear();  // nothing of a damaged file is handed on
  return read;
}

bool ReadHexRecords(std::string_view path, MessageLog& log, const HexRecordSink& take) {
  const std::string name(path);
  std::ifstream file(Utf8Path(name), std::ios::binary);
  file.peek();  // a directory opens, but cannot be read
  if (!file.good() && !file.eof()) {
    log.AppendMessage("Open File: " + name + " Failed!");
    return false;
  }
  if (auto fault = NotHexText(file)) {
    log.AppendMessage(name + " " + *fault);
    return false;
  }
  LineReader lines(file);
  HexFileReader reader(take);
  if (auto fault = reader.Read(lines)) {
    log.AppendMessage(name + " " + *fault);
    return false;
  }
  return true;
}

// ---- HexWriter ----

namespace {

constexpr std::size_t kRecordBytes = 16;
constexpr uint64_t kSegmentSpan = 0x10000;
constexpr char kUpperHex[] = "0123456789ABCDEF";

char* PutHexByte(char* out, uint8_t value) {
  *out++ = kUpperHex[value >> 4];
  *out++ = kUpperHex[value & 0x0F];
  return out;
}

// Formats ':' + the record bytes in hex + their checksum + CR LF.
std::size_t FormatRecordLine(std::span<const uint8_t> record, std::span<char> line) {
  char* out = line.data();
  *out++ = ':';
  for (uint8_t byte : record) out = PutHexByte(out, byte);
  out = PutHexByte(out, HexChecksum(record));
  *out++ = '\r';
  *out++ = '\n';
  return static_cast<std::size_t>(out - line.data());
}

}  // namespace

bool HexWriter::StartSegment(uint64_t address) {
  const uint64_t segment = address / 16;
  if (segment > 0xFFFF) return false;
  const std::array<uint8_t, 6> record = {
      0x02, 0x00, 0x00, kExtendedSegmentAddress, static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment)};
  std::array<char, 32> line{};
  file_.write(line.data(), static_cast<std::streamsize>(FormatRecordLine(record, line)));
  segmentBase_ = segment * 16;
  return true;
}

void HexWriter::WriteDataRecord(uint16_t offset, std::span<const uint8_t> bytes) {
  std::array<uint8_t, 4 + kRecordBytes> record = {static_cast<uint8_t>(bytes.size()), static_cast<uint8_t>(offset >> 8),
                                                  static_cast<uint8_t>(offset), kData};
  std::copy(bytes.begin(), bytes.end(), record.begin() + 4);
  std::array<char, 64> line{};
  const std::size_t length = FormatRecordLine(std::span(record.data(), 4 + bytes.size()), line);
  file_.write(line.data(), static_cast<std::streamsize>(length));
}

bool HexWriter::WriteBlock(uint32_t address, std::span<const uint8_t> bytes) {
  uint64_t next = address;
  while (!bytes.empty()) {
    if (next < segmentBase_ || next - segmentBase_ >= kSegmentSpan) {
      if (!StartSegment(next)) return false;
    }
    // A record never runs past its segment, so every reader places its bytes alike.
    const uint64_t room = segmentBase_ + kSegmentSpan - next;
    const std::size_t length = static_cast<std::size_t>(std::min<uint64_t>({kRecordBytes, bytes.size(), room}));
    WriteDataRecord(static_cast<uint16_t>(next - segmentBase_), bytes.first(length));
    bytes = bytes.subspan(length);
    next += length;
  }
  return file_.good();
}

}  // namespace mkii
