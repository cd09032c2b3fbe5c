// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Flash and EEPROM images read from files (Intel HEX, raw binary, ELF), and their cutting
// into page-aligned memory requests for the programming worker.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devices/device_profiles.h"
#include "programming/hex_file.h"

namespace mkii {

enum class ImageMemory { Flash, Eeprom, Fuses, Lock };
enum class FileFormat { IntelHex, Binary, Elf };

// From the name's extension (.hex, .eep, .ihx; .bin; .elf), case-insensitive; nothing for others.
std::optional<FileFormat> FormatFromName(const std::filesystem::path& path);

struct ImageSegment {
  uint32_t address;
  std::vector<uint8_t> bytes;
};

// The part an ELF file names: avr-gcc's device note (empty without one) and the
// architecture in its header (avr5, avr51, avr6: 5, 51, 6; 0 when unknown).
struct ImageTarget {
  std::string device;
  unsigned architecture = 0;
};

// Bytes placed at addresses; where placements overlap the later one wins.
class MemoryImage {
 public:
  std::optional<ImageTarget> builtFor;  // ELF images only

  void Place(uint32_t address, std::span<const uint8_t> bytes);

  bool Empty() const { return blocks_.empty(); }
  uint64_t ByteCount() const;
  // One past the highest byte; 0 for an empty image.
  uint64_t End() const;
  // Runs of consecutive bytes, in address order.
  std::vector<ImageSegment> Segments() const;
  std::optional<uint8_t> ByteAt(uint32_t address) const;

 private:
  static constexpr uint32_t kBlockSize = 4096;
  // A block's bytes, and which of them the image holds: one bit each, set a run at a time.
  struct Block {
    std::array<uint8_t, kBlockSize> bytes{};
    std::array<uint64_t, kBlockSize / 64> covered{};
    bool Covers(size_t offset) const { return (covered[offset / 64] >> (offset % 64) & 1) != 0; }
    void Cover(size_t offset, size_t count);
    uint64_t Count() const;
  };
  std::map<uint32_t, Block> blocks_;  // by block number
};

// Reads the file; the format comes from its name, else from its first bytes. ELF files give
// flash from their loadable segments, EEPROM, fuses and lock byte from their .eeprom, .fuse
// and .lock sections; the other formats hold bytes from address 0. Throws a usage error
// naming the file (for HEX also the line) and the reason.
MemoryImage LoadImage(const std::string& path, ImageMemory memory);
// As LoadImage, but nothing for an ELF file without contents for the memory.
std::optional<MemoryImage> LoadImageIfPresent(const std::string& path, ImageMemory memory);
bool IsElfFile(const std::string& path);
#ifndef _WIN32
// An ELF file's defined symbols and their values (functions: flash byte addresses; variables:
// data addresses from 0x800000, as avr-gcc's linker places them). Throws a usage error.
std::map<std::string, uint32_t> LoadElfSymbols(const std::string& path);
#endif

// Why the image must not go to the part (built for another part or architecture); nothing
// when it was built for it, or the file does not say.
std::optional<std::string> ImagePartMismatch(const MemoryImage& image, const DeviceProfile& part);
// The avr-gcc architecture a part's code is built for, as an ELF file's e_flags give it:
// 25 for avr25, 5 for avr5.
unsigned AvrArchitecture(const DeviceProfile& part);

// One worker job's share of an image: whole pages, so no page is written by two jobs.
struct ImageBatch {
  MemoryChain chain;
  uint64_t bytes = 0;
};

// The image as requests of memoryType that never cross a page boundary, in address order,
// grouped into batches of at most pagesPerBatch pages.
std::vector<ImageBatch> PageBatches(const MemoryImage& image, uint32_t memoryType, uint32_t pageSize,
                                    uint32_t pagesPerBatch);

}  // namespace mkii
