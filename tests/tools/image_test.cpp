// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "programming/cli_error.h"

namespace mkii::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Example(const std::string& name) { return std::string(MKII_EXAMPLES) + "/blink/" + name; }

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (int value : values) bytes.push_back(static_cast<uint8_t>(value));
  return bytes;
}

// The addresses and lengths of a batch's requests.
std::vector<std::pair<uint32_t, uint32_t>> Requests(const ImageBatch& batch) {
  std::vector<std::pair<uint32_t, uint32_t>> requests;
  for (const MemoryRequest* r = batch.chain.First(); r; r = r->next) requests.emplace_back(r->address, r->length);
  return requests;
}

TEST(MemoryImage, LaterPlacementsWinAndRunsMerge) {
  MemoryImage image;
  image.Place(0x10, Bytes({1, 2, 3, 4}));
  image.Place(0x12, Bytes({9, 9, 5, 6}));    // overlaps and extends
  image.Place(0xFFE, Bytes({7, 8, 9, 10}));  // across a block of the image's own
  const auto segments = image.Segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].address, 0x10u);
  EXPECT_EQ(segments[0].bytes, Bytes({1, 2, 9, 9, 5, 6}));
  EXPECT_EQ(segments[1].address, 0xFFEu);
  EXPECT_EQ(segments[1].bytes, Bytes({7, 8, 9, 10}));
  EXPECT_EQ(image.ByteCount(), 10u);
  EXPECT_EQ(image.End(), 0x1002u);
}

// A run is placed a block and a 64-byte word of coverage at a time: every byte counts once,
// whatever the boundaries it starts and ends on; nothing lies past the last 32-bit address.
TEST(MemoryImage, LongRunsAcrossBlocksAndTheAddressSpaceEnd) {
  MemoryImage image;
  std::vector<uint8_t> run(2 * 4096 + 130);
  for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i * 13 + 5);
  image.Place(4096 - 63, run);
  image.Place(4096 + 1, Bytes({0xAA}));
  ASSERT_EQ(image.Segments().size(), 1u);
  run[64] = 0xAA;
  EXPECT_EQ(image.Segments()[0].bytes, run);
  EXPECT_EQ(image.ByteCount(), run.size());
  EXPECT_EQ(image.End(), 4096 - 63 + run.size());
  EXPECT_FALSE(image.ByteAt(4096 - 64));

  MemoryImage top;
  top.Place(0xFFFFFFFE, Bytes({1, 2, 3, 4}));
  EXPECT_EQ(top.ByteCount(), 2u);
  EXPECT_EQ(top.ByteAt(0xFFFFFFFF), std::optional<uint8_t>(2));
}

TEST(PageBatches, SplitAtPagesAndNeverShareAPageBetweenBatches) {
  MemoryImage image;
  image.Place(6, Bytes({1, 2, 3, 4}));  // pages 0 and 1 of 8 bytes
  image.Place(0x11, Bytes({5}));        // page 2
  image.Place(0x16, Bytes({6}));        // page 2 again, after a gap
  image.Place(0x40, Bytes({7}));        // page 8
  const auto batches = PageBatches(image, kMemoryEeprom, 8, 2);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_THAT(Requests(batches[0]), ElementsAre(std::pair{6u, 2u}, std::pair{8u, 2u}));
  EXPECT_THAT(Requests(batches[1]), ElementsAre(std::pair{0x11u, 1u}, std::pair{0x16u, 1u}));
  EXPECT_THAT(Requests(batches[2]), ElementsAre(std::pair{0x40u, 1u}));
  EXPECT_EQ(batches[0].bytes, 4u);
  EXPECT_EQ(batches[0].chain.First()->type, uint32_t{kMemoryEeprom});
}

TEST(LoadImage, ElfGivesTheSameFlashAndEepromAsTheHexFiles) {
  const MemoryImage elfFlash = LoadImage(Example("blink.elf"), ImageMemory::Flash);
  const MemoryImage hexFlash = LoadImage(Example("blink.hex"), ImageMemory::Flash);
  ASSERT_FALSE(elfFlash.Empty());
  EXPECT_EQ(elfFlash.Segments().size(), hexFlash.Segments().size());
  EXPECT_EQ(elfFlash.Segments()[0].bytes, hexFlash.Segments()[0].bytes);
  const MemoryImage elfEeprom = LoadImage(Example("blink.elf"), ImageMemory::Eeprom);
  const MemoryImage eep = LoadImage(Example("blink.eep"), ImageMemory::Eeprom);
  ASSERT_EQ(elfEeprom.Segments().size(), 1u);
  EXPECT_EQ(elfEeprom.Segments()[0].address, 0u);
  EXPECT_EQ(elfEeprom.Segments()[0].bytes, eep.Segments()[0].bytes);
}

class LoadImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mkii-image-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string Failure(const std::string& path, ImageMemory memory = ImageMemory::Flash) {
    try {
      LoadImage(path, memory);
    } catch (const CliError& error) {
      EXPECT_EQ(error.ExitStatus(), kExitUsage);
      return error.what();
    }
    return "(loaded)";
  }

  std::filesystem::path dir_;
};

TEST_F(LoadImageFiles, BinaryAndUnnamedFormats) {
  const MemoryImage binary = LoadImage(Write("raw.bin", std::string("\x0C\x94\x00\x01", 4)), ImageMemory::Flash);
  EXPECT_EQ(binary.Segments()[0].bytes, Bytes({0x0C, 0x94, 0x00, 0x01}));
  const MemoryImage hex = LoadImage(Write("image.txt", "\n:020010001234A8\n:00000001FF\n"), ImageMemory::Flash);
  EXPECT_EQ(hex.Segments()[0].address, 0x10u);
  EXPECT_THAT(Failure(Write("notes.txt", "hello")), HasSubstr("unknown file type"));
}

TEST_F(LoadImageFiles, RefusalsNameTheFileAndTheReason) {
  EXPECT_THAT(Failure((dir_ / "missing.hex").string()), HasSubstr("missing.hex: no such file"));
  EXPECT_THAT(Failure(Write("bad.hex", ":020010001234A8\n:02002000123457\n")),
              HasSubstr("bad.hex line 2: checksum mismatch"));
  EXPECT_THAT(Failure(Write("empty.hex", ":00000001FF\n")), HasSubstr("empty.hex: holds no data"));
}

TEST_F(LoadImageFiles, ElfFilesForOtherMachinesOrDamagedAreRefused) {
  std::filesystem::copy_file("/proc/self/exe", dir_ / "host");  // no extension: known by its content
  EXPECT_THAT(Failure((dir_ / "host").string()), HasSubstr("not for the AVR"));
  EXPECT_THAT(Failure(Write("broken.elf",
                            "\x7f"
                            "ELF garbage")),
              HasSubstr("not a readable ELF file"));
}

}  // namespace
}  // namespace mkii::cli

namespace mkii::cli {
namespace {

// The architecture each part's facts give is the one avr-gcc builds for it.
TEST(AvrArchitecture, IsTheOneAvrGccBuildsEachPartFor) {
  const std::string gcc = MKII_AVR_GCC;
  if (gcc.empty()) GTEST_SKIP() << "no avr-gcc";
  for (const DeviceProfile& part : AllDeviceProfiles()) {
    std::string mcu(part.name);
    std::ranges::transform(mcu, mcu.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string command = gcc + " -mmcu=" + mcu + " -print-multi-directory 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    if (std::fgets(line, sizeof line, pipe.get()) == nullptr) continue;  // a part this avr-gcc does not know
    std::string directory(line);
    directory = directory.substr(0, directory.find_first_of("/\n"));  // "avr25/tiny-stack": avr25
    if (directory == ".") continue;
    EXPECT_EQ("avr" + std::to_string(AvrArchitecture(part)), directory) << part.name;
  }
}

}  // namespace
}  // namespace mkii::cli
