// SPDX-License-Identifier: GPL-3.0-or-later
// The mkii image readers (Intel HEX, binary, ELF, and content sniffing for a file without a
// known extension) on arbitrary files: an image or a usage error, nothing else.

#include <array>
#include <cstdlib>

#include "programming/cli_error.h"
#include "programming/image.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mkii;
  if (size == 0) return 0;
  // The first byte picks the name (and so the reader) and the memory.
  static constexpr std::array<const char*, 4> kExtensions = {"", ".hex", ".bin", ".elf"};
  const auto path = mkii::fuzz::WriteScratchFile({data + 1, size - 1}, kExtensions[data[0] % 4]);
  const ImageMemory memory = (data[0] & 4) != 0 ? ImageMemory::Eeprom : ImageMemory::Flash;
  try {
    const MemoryImage image = LoadImage(path.string(), memory);
    uint64_t bytes = 0;
    for (const ImageSegment& segment : image.Segments()) bytes += segment.bytes.size();
    if (bytes != image.ByteCount()) std::abort();
    PageBatches(image, 0xB0, 256, 16);
  } catch (const CliError& error) {
    if (error.ExitStatus() != kExitUsage) std::abort();
  }
  return 0;
}
