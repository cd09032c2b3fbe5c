// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/hex_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "programming/message_log.h"

namespace mkii {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A directory of its own for each test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "mkii-hex-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One record line built by hand, checksum included, without a line end.
std::string Record(uint16_t offset, uint8_t type, const Bytes& data) {
  Bytes bytes = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                 type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  std::string line = ":";
  char digits[3];
  for (uint8_t byte : bytes) {
    sum += byte;
    std::snprintf(digits, sizeof digits, "%02X", byte);
    line += digits;
  }
  std::snprintf(digits, sizeof digits, "%02X", (0x100 - sum % 0x100) % 0x100);
  return line + digits;
}

struct Block {
  uint32_t address;
  Bytes bytes;
  bool operator==(const Block&) const = default;
};

std::vector<Block> Blocks(const MemoryChain& chain) {
  std::vector<Block> blocks;
  for (const MemoryRequest* r = chain.First(); r != nullptr; r = r->next) {
    blocks.push_back({r->address, Bytes(r->buffer, r->buffer + r->length)});
  }
  return blocks;
}

void PrintTo(const Block& block, std::ostream* out) {
  *out << "{0x" << std::hex << block.address << ", " << std::dec << block.bytes.size() << " bytes}";
}

// ---- The reader, one table: what it accepts and what it refuses ----

struct ReaderCase {
  std::string name;
  std::string file;
  std::vector<Block> blocks;  // when accepted
  std::string fault;          // when refused: the log line after the path
};

std::string Lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::vector<ReaderCase> ReaderCases() {
  const std::string end = ":00000001FF";
  const std::string good = Record(0x0010, 0, {1, 2, 3, 4, 5});  // :050010000102030405DC
  std::string lowerCase = Record(0x0100, 0, {0xAB, 0xCD, 0xEF});
  for (char& c : lowerCase) c = static_cast<char>(std::tolower(c));
  std::string badChecksum = good;
  badChecksum.back() = 'D';
  return {
      {"LowerCase", Lines({lowerCase, ":00000001ff", Record(0, 0, {9})}), {{0x100, {0xAB, 0xCD, 0xEF}}}, ""},
      {"SegmentRecordAt64KiB", Lines({Record(0, 2, {0x10, 0x00}), Record(0, 0, {0x42}), end}), {{0x10000, {0x42}}}, ""},
      {"LinearRecord", Lines({Record(0, 4, {0x00, 0x02}), Record(0x10, 0, {1, 2}), end}), {{0x20010, {1, 2}}}, ""},
      {"LaterAddressRecordReplacesEarlier",
       Lines({Record(0, 2, {0x10, 0x00}), Record(0, 4, {0x00, 0x03}), Record(4, 0, {7})}),
       {{0x30004, {7}}},
       ""},
      {"LastRecordWithoutEndOrLineEnd", Lines({Record(0, 0, {1})}) + Record(0x10, 0, {2}), {{0, {1}}, {0x10, {2}}}, ""},
      {"LinesAfterEndIgnored",
       Lines({good, end, Record(0x40, 0, {1}), ":zz", std::string(3000, 'x'), badChecksum}),
       {{0x10, {1, 2, 3, 4, 5}}},
       ""},
      {"EmptyFile", "", {}, ""},
      {"ZeroCountRecord", Lines({":00010000FF", end}), {{0x100, {}}}, ""},
      {"NonRecordsSkipped", Lines({"", "# comment", "hello", ": 10", ":", good}), {{0x10, {1, 2, 3, 4, 5}}}, ""},
      {"CrLfAndTrailingBlanks",
       good + "\r\n" + Record(0x20, 0, {6}) + " \t\r\n",
       {{0x10, {1, 2, 3, 4, 5}}, {0x20, {6}}},
       ""},
      {"StartAddressRecordsSkipped",
       Lines({Record(0, 3, {0, 0, 1, 0}), Record(0, 5, {0, 0, 0, 0x80}), good, end}),
       {{0x10, {1, 2, 3, 4, 5}}},
       ""},
      {"EndRecordInAnotherForm",
       Lines({good, Record(0x1234, 1, {}), Record(0x40, 0, {1})}),
       {{0x10, {1, 2, 3, 4, 5}}},
       ""},
      {"OverlapsKeptInFileOrder",
       Lines({Record(0x10, 0, {1, 2}), Record(0x11, 0, {9}), Record(0x10, 0, {3})}),
       {{0x10, {1, 2}}, {0x11, {9}}, {0x10, {3}}},
       ""},
      {"LongestLineAccepted", "#" + std::string(2046, 'x') + "\r\n" + good, {{0x10, {1, 2, 3, 4, 5}}}, ""},

      {"ChecksumMismatch",
       Lines({Record(0, 0, {1}), badChecksum, end}),
       {},
       " line 2: checksum mismatch (expected 0xDC, found 0xDD)"},
      {"DataShorterThanCount",
       Lines({":0500100001020304DC", end}),
       {},
       " line 1: record too short for its count of 5 data bytes (18 of 20 digits)"},
      {"NonHexDigitInData",
       Lines({":05001000010G030405DC"}),
       {},
       " line 1: 'G' at column 13 is not a hexadecimal digit"},
      {"ControlCharacterInData",
       Lines({std::string(":0100000001\x01") + "FE"}),
       {},
       " line 1: character 0x01 at column 12 is not a hexadecimal digit"},
      {"LineTooLong", Lines({good, ":" + std::string(2047, '0')}), {}, " line 2: line longer than 2047 characters"},
      {"LongCommentTooLong", Lines({std::string(5000, '#'), good}), {}, " line 1: line longer than 2047 characters"},
      {"HugeLineAcrossReadChunks",
       std::string(200000, '#') + "\n" + good,
       {},
       " line 1: line longer than 2047 characters"},
      {"ElfFile",
       std::string("\x7F"
                   "ELF\x01\x01\x01\0\0\0",
                   10) +
           good,
       {},
       " is an ELF file, not Intel HEX"},
      {"RawBinaryImage", std::string("\x0C\x94\x46\x00\x0C\x94", 6), {}, " is a binary file, not Intel HEX"},
      {"TextWithANulByte", good + std::string(1, '\0'), {}, " is a binary file, not Intel HEX"},
      {"UnknownRecordType", Lines({good, Record(0, 6, {}), end}), {}, " line 2: unknown record type 0x06"},
      {"ShortAddressRecord",
       Lines({Record(0, 4, {1}), good}),
       {},
       " line 1: address record of type 0x04 with 1 data bytes, not 2"},
      {"CharactersAfterChecksum", Lines({good + "00"}), {}, " line 1: 2 characters after the checksum"},
      {"DataBeyond4GiB",
       Lines({Record(0, 4, {0xFF, 0xFF}), Record(0xFFF8, 0, Bytes(16, 0x11))}),
       {},
       " line 2: data beyond the 4 GiB address space"},
  };
}

void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

class ReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTable, AcceptsSoundFilesAndRefusesDamagedOnes) {
  const ReaderCase& c = GetParam();
  TempDir dir;
  const fs::path path = dir / "image.hex";
  WriteText(path, c.file);
  MemoryChain chain;
  chain.Append(kMemoryFlash, 0, 4);  // whatever the chain held before goes
  MessageLines log;

  const bool accepted = ReadHexFile(chain, kMemoryEeprom, path.string(), log);

  if (c.fault.empty()) {
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(Blocks(chain), c.blocks);
    for (const MemoryRequest* r = chain.First(); r != nullptr; r = r->next) EXPECT_EQ(r->type, kMemoryEeprom);
  } else {
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(chain.Empty());
    EXPECT_EQ(chain.First(), nullptr);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{path.string() + c.fault});
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderTable, ::testing::ValuesIn(ReaderCases()),
                         [](const auto& tested) { return tested.param.name; });

TEST(ReadHexFile, FileThatCannotBeReadIsReportedByName) {
  TempDir dir;
  for (const fs::path& path : {dir / "missing.hex", dir / ""}) {  // absent, and a directory
    MemoryChain chain;
    MessageLines log;
    EXPECT_FALSE(ReadHexFile(chain, kMemoryFlash, path.string(), log));
    EXPECT_TRUE(chain.Empty());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Open File: " + path.string() + " Failed!"});
  }
}

// ---- The writer ----

TEST(HexChecksum, MakesTheRecordSumZero) {
  EXPECT_EQ(HexChecksum(Bytes{0x02, 0x00, 0x00, 0x02, 0x10, 0x00}), 0xEC);
  EXPECT_EQ(HexChecksum(Bytes{0x00, 0x00, 0x00, 0x01}), 0xFF);
  EXPECT_EQ(HexChecksum(Bytes{}), 0x00);
}

TEST(HexWriter, ShortBlockIsOneRecord) {
  std::ostringstream file;
  HexWriter writer(file);
  EXPECT_TRUE(writer.WriteBlock(0x0010, Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(file.str(), ":050010000102030405DC\r\n");
}

// Every record line of the text, checked for its line end; the segment records apart.
std::vector<std::string> RecordLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "line without CR LF at " << start;
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TEST(HexWriter, PagesOf256KiBGiveSixteenByteRecordsAndOneSegmentRecordPer64KiB) {
  Bytes image(256 * 1024);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  std::ostringstream file;
  HexWriter writer(file);
  for (std::size_t page = 0; page < image.size(); page += 256) {
    ASSERT_TRUE(writer.WriteBlock(static_cast<uint32_t>(page), std::span(image).subspan(page, 256)));
  }

  std::vector<std::string> segments;
  std::size_t dataLines = 0;
  for (const std::string& line : RecordLines(file.str())) {
    if (line.starts_with(":02000002")) {
      segments.push_back(line);
    } else {
      ++dataLines;
      EXPECT_EQ(line.size(), 11u + 32u) << line;
    }
  }
  EXPECT_EQ(segments, (std::vector<std::string>{":020000021000EC", ":020000022000DC", ":020000023000CC"}));
  EXPECT_EQ(dataLines, image.size() / 16);

  TempDir dir;
  WriteText(dir / "image.hex", file.str() + std::string(kHexEndOfFileLine));
  MemoryChain chain;
  MessageLines log;
  ASSERT_TRUE(ReadHexFile(chain, kMemoryFlash, (dir / "image.hex").string(), log));
  Bytes readBack;
  for (const MemoryRequest* r = chain.First(); r != nullptr; r = r->next) {
    ASSERT_EQ(r->address, readBack.size());
    readBack.insert(readBack.end(), r->buffer, r->buffer + r->length);
  }
  EXPECT_EQ(readBack, image);
}

TEST(HexWriter, RecordsStopAtSegmentEnds) {
  std::ostringstream file;
  HexWriter writer(file);
  ASSERT_TRUE(writer.WriteBlock(0xFFF8, Bytes(12, 0xAA)));
  EXPECT_EQ(RecordLines(file.str()),
            (std::vector<std::string>{Record(0xFFF8, 0, Bytes(8, 0xAA)), Record(0, 2, {0x10, 0x00}),
                                      Record(0, 0, Bytes(4, 0xAA))}));
}

TEST(HexWriter, RefusesWhatItCannotWrite) {
  std::ostringstream file;
  HexWriter writer(file);
  EXPECT_FALSE(writer.WriteBlock(0x100000, Bytes{1}));  // beyond what segment records reach
  std::ostream broken(nullptr);
  HexWriter brokenWriter(broken);
  EXPECT_FALSE(brokenWriter.WriteBlock(0, Bytes{1}));
}

// ---- Images of the real toolchain ----

#ifdef MKII_TEST_IMAGES

// Checks that the chain holds exactly the binary's bytes at their addresses; the toolchain
// fills gaps between sections with zeros in the binary.
void ExpectSameImage(const MemoryChain& chain, const Bytes& binary) {
  std::vector<bool> covered(binary.size(), false);
  for (const MemoryRequest* r = chain.First(); r != nullptr; r = r->next) {
    ASSERT_LE(uint64_t{r->address} + r->length, binary.size()) << "record at 0x" << std::hex << r->address;
    for (uint32_t i = 0; i < r->length; ++i) {
      ASSERT_EQ(r->buffer[i], binary[r->address + i]) << "at 0x" << std::hex << r->address + i;
      covered[r->address + i] = true;
    }
  }
  ASSERT_FALSE(binary.empty());
  EXPECT_TRUE(covered.back());
  for (std::size_t i = 0; i < binary.size(); ++i) {
    if (!covered[i]) {
      ASSERT_EQ(binary[i], 0) << "gap byte at 0x" << std::hex << i;
    }
  }
}

struct ToolchainImage {
  std::string hexFile;
  std::string binaryFile;
  uint32_t memoryType;
  std::size_t atLeast;        // the image passes this size
  std::string addressRecord;  // a record the file must contain
};

void PrintTo(const ToolchainImage& image, std::ostream* out) { *out << image.hexFile; }

class ToolchainImages : public ::testing::TestWithParam<ToolchainImage> {};

TEST_P(ToolchainImages, ReaderGivesTheBinarysBytes) {
  const ToolchainImage& image = GetParam();
  const fs::path dir = MKII_TEST_IMAGES;
  const Bytes binary = ReadBytes(dir / image.binaryFile);
  ASSERT_GT(binary.size(), image.atLeast);
  const Bytes text = ReadBytes(dir / image.hexFile);
  EXPECT_NE(std::string(text.begin(), text.end()).find(image.addressRecord), std::string::npos);

  MemoryChain chain;
  MessageLines log;
  ASSERT_TRUE(ReadHexFile(chain, image.memoryType, (dir / image.hexFile).string(), log)) << log.Lines().front();
  ExpectSameImage(chain, binary);
}

INSTANTIATE_TEST_SUITE_P(
    AvrGcc, ToolchainImages,
    ::testing::Values(ToolchainImage{"atmega128.hex", "atmega128.bin", kMemoryFlash, 64 * 1024, ":020000021000EC"},
                      ToolchainImage{"atmega2560.hex", "atmega2560.bin", kMemoryFlash, 128 * 1024, ":020000022000DC"},
                      ToolchainImage{"atmega2560.linear.hex", "atmega2560.bin", kMemoryFlash, 128 * 1024,
                                     ":020000040002F8"},
                      ToolchainImage{"atmega128.eep", "atmega128.eep.bin", kMemoryEeprom, 256, ":10"},
                      ToolchainImage{"atmega2560.eep", "atmega2560.eep.bin", kMemoryEeprom, 256, ":10"}),
    [](const auto& tested) {
      std::string name = tested.param.hexFile;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// srec_cat must read our files as we mean them.
Bytes SrecCatToBinary(const fs::path& hexFile, const fs::path& binaryFile) {
  const std::string command =
      std::string(MKII_SREC_CAT) + " '" + hexFile.string() + "' -intel -o '" + binaryFile.string() + "' -binary";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return ReadBytes(binaryFile);
}

TEST(HexWriterWithSrecCat, PagedImageConvertsBackToTheSameBytes) {
  const Bytes image = ReadBytes(fs::path(MKII_TEST_IMAGES) / "atmega2560.bin");
  ASSERT_GT(image.size(), 128u * 1024);
  TempDir dir;
  {
    std::ofstream file(dir / "ours.hex", std::ios::binary);
    HexWriter writer(file);
    for (std::size_t page = 0; page < image.size(); page += 256) {
      const std::size_t length = std::min<std::size_t>(256, image.size() - page);
      ASSERT_TRUE(writer.WriteBlock(static_cast<uint32_t>(page), std::span(image).subspan(page, length)));
    }
    file << kHexEndOfFileLine;
  }
  EXPECT_EQ(SrecCatToBinary(dir / "ours.hex", dir / "back.bin"), image);
}

TEST(HexWriterWithSrecCat, UnalignedBlocksAcrossSegmentsLandWhereTheyBelong) {
  Bytes expected(0x20020, 0);
  TempDir dir;
  {
    std::ofstream file(dir / "ours.hex", std::ios::binary);
    HexWriter writer(file);
    for (uint32_t start : {0xFFF3u, 0x1FFF9u}) {
      Bytes block(37);
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(start + i * 3 + 1);
      std::copy(block.begin(), block.end(), expected.begin() + start);
      ASSERT_TRUE(writer.WriteBlock(start, block));
    }
    file << kHexEndOfFileLine;
  }
  Bytes back = SrecCatToBinary(dir / "ours.hex", dir / "back.bin");
  back.resize(expected.size(), 0);
  EXPECT_EQ(back, expected);
}

#else

TEST(ToolchainImages, Skipped) { GTEST_SKIP() << "gcc-avr, binutils-avr or srecord not installed"; }

#endif

}  // namespace
}  // namespace mkii
