// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/image.h"

#ifndef _WIN32
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/utf8_path.h"
#include "programming/cli_error.h"

namespace mkii {
namespace {

// Far beyond the largest AVR memory: a bigger binary file is not an image of one.
constexpr std::uintmax_t kLargestBinaryFile = std::uintmax_t{16} * 1024 * 1024;

std::string Lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string SystemError(const std::string& path) { return path + ": " + std::strerror(errno); }

void CheckReadable(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(Utf8Path(path), error);
  if (!std::filesystem::exists(status)) throw UsageError(path + ": no such file");
  if (std::filesystem::is_directory(status)) throw UsageError(path + ": is a directory, not a file");
}

FileFormat FormatFromContent(const std::string& path) {
  std::ifstream file(Utf8Path(path), std::ios::binary);
  if (!file) throw UsageError(SystemError(path));
  std::array<char, 4> magic{};
  file.read(magic.data(), magic.size());
  if (file.gcount() == 4 && std::memcmp(magic.data(), "\177ELF", 4) == 0) return FileFormat::Elf;
  file.clear();
  file.seekg(0);
  char c = 0;
  while (file.get(c) && std::isspace(static_cast<unsigned char>(c))) {
  }
  if (file && c == ':') return FileFormat::IntelHex;
  throw UsageError(path + ": unknown file type (name it .hex, .eep, .ihx, .bin or .elf)");
}

// The records go into the image as they are read: no chain of them is kept.
MemoryImage LoadHex(const std::string& path) {
  MessageLines log;
  // The system's reason, as for the other formats; the reader's own line is the tool window's.
  if (!std::ifstream(Utf8Path(path), std::ios::binary)) throw UsageError(SystemError(path));
  MemoryImage image;
  if (!ReadHexRecords(path, log,
                      [&image](uint32_t address, std::span<const uint8_t> bytes) { image.Place(address, bytes); })) {
    throw UsageError(log.Lines().empty() ? path + ": cannot be read" : log.Lines().back());
  }
  return image;
}

MemoryImage LoadBinary(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(Utf8Path(path), error);
  if (error) throw UsageError(path + ": " + error.message());
  if (size > kLargestBinaryFile) throw UsageError(path + ": too large for an AVR memory image");
  std::ifstream file(Utf8Path(path), std::ios::binary);
  if (!file) throw UsageError(SystemError(path));
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw UsageError(path + ": could not be read to its end");
  MemoryImage image;
  image.Place(0, bytes);
  return image;
}

// ---- ELF through libelf ----
#ifdef _WIN32
// No libelf for Windows.
MemoryImage LoadElf(const std::string& path, ImageMemory, bool) {
  throw UsageError(path + ": ELF images are not read on Windows; convert it to Intel HEX first (avr-objcopy -O ihex)");
}
#else

// Where avr-gcc's linker puts the data space and the EEPROM in an ELF file's address space.
constexpr uint64_t kElfDataSpaceBase = 0x800000;
constexpr unsigned kAvrArchitectureMask = 0x7F;  // e_flags; bit 7 marks relaxable code
constexpr uint64_t kElfEepromBase = 0x810000;
constexpr uint64_t kElfFuseBase = 0x820000;
constexpr uint64_t kElfLockBase = 0x830000;
constexpr uint64_t kElfSectionSpan = 0x10000;

// Where a memory lies in an ELF file's load addresses; sectionName is what avr-gcc calls it.
struct ElfMemory {
  const char* sectionName;
  uint64_t base;
  uint64_t end;
};

ElfMemory ElfMemoryOf(ImageMemory memory) {
  switch (memory) {
    case ImageMemory::Flash:
      return {".text", 0, kElfDataSpaceBase};
    case ImageMemory::Fuses:
      return {".fuse", kElfFuseBase, kElfFuseBase + kElfSectionSpan};
    case ImageMemory::Lock:
      return {".lock", kElfLockBase, kElfLockBase + kElfSectionSpan};
    default:
      return {".eeprom", kElfEepromBase, kElfEepromBase + kElfSectionSpan};
  }
}

struct FileDescriptor {
  explicit FileDescriptor(int value) : fd(value) {}
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int fd;
};

struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

std::string ElfError(const std::string& path) {
  const char* message = elf_errmsg(-1);
  return path + ": not a readable ELF file (" + (message ? message : "unknown libelf error") + ")";
}

// Every memory comes from the program headers, by load address, as a loader takes it: the
// section table is not needed to load a file and may be damaged where the program headers
// are sound. A segment's load address, not its run address, is where its bytes go: the
// initial values of .data run in the data space but are loaded into flash behind the code.
void PlaceLoadableSegments(Elf* elf, const std::string& path, const ElfMemory& memory, MemoryImage& image) {
  size_t count = 0;
  if (elf_getphdrnum(elf, &count) != 0) throw UsageError(ElfError(path));
  size_t fileSize = 0;
  const char* raw = elf_rawfile(elf, &fileSize);
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (gelf_getphdr(elf, static_cast<int>(i), &header) == nullptr) throw UsageError(ElfError(path));
    if (header.p_type != PT_LOAD || header.p_filesz == 0) continue;
    if (header.p_paddr < memory.base || header.p_paddr >= memory.end) continue;
    if (header.p_filesz > memory.end - header.p_paddr) {
      throw UsageError(path + ": the " + memory.sectionName + " contents run past their memory's addresses");
    }
    if (raw == nullptr || header.p_offset > fileSize || header.p_filesz > fileSize - header.p_offset) {
      throw UsageError(path + ": a loadable segment lies beyond the end of the file");
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(raw + header.p_offset);
    image.Place(static_cast<uint32_t>(header.p_paddr - memory.base), std::span(bytes, header.p_filesz));
  }
}

// The device name avr-gcc's start-up files record in .note.gnu.avr.deviceinfo: after the
// note header ("AVR"), six 32-bit memory bounds, an offset table (its length, then the
// name's offset) and the string table.
std::string NotedDevice(Elf* elf) {
  size_t names = 0;
  if (elf_getshdrstrndx(elf, &names) != 0) return {};
  for (Elf_Scn* section = elf_nextscn(elf, nullptr); section; section = elf_nextscn(elf, section)) {
    GElf_Shdr header;
    const char* name = gelf_getshdr(section, &header) ? elf_strptr(elf, names, header.sh_name) : nullptr;
    if (name == nullptr || std::strcmp(name, ".note.gnu.avr.deviceinfo") != 0) continue;
    const Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr || data->d_buf == nullptr) return {};
    const auto* bytes = static_cast<const uint8_t*>(data->d_buf);
    const auto word = [&](size_t offset) {
      return offset + 4 <= data->d_size ? uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
                                              uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24
                                        : 0u;
    };
    constexpr size_t kDescriptor = 16;  // namesz, descsz, type, "AVR\0"
    const uint32_t tableLength = word(kDescriptor + 24);
    const size_t strings = kDescriptor + 24 + tableLength;  // the length counts its own word
    const size_t at = strings + word(kDescriptor + 28);
    if (tableLength < 4 || at >= data->d_size) return {};
    const auto* text = reinterpret_cast<const char*>(bytes + at);
    return std::string(text, strnlen(text, data->d_size - at));
  }
  return {};
}

// An AVR ELF file, open for reading; throws a usage error naming the file when it is not one.
struct OpenElf {
  explicit OpenElf(const std::string& path) : file(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (elf_version(EV_CURRENT) == EV_NONE) throw UsageError(ElfError(path));
    if (file.fd < 0) throw UsageError(SystemError(path));
    elf.reset(elf_begin(file.fd, ELF_C_READ, nullptr));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) throw UsageError(ElfError(path));
    if (gelf_getehdr(elf.get(), &header) == nullptr) throw UsageError(ElfError(path));
    if (header.e_machine != EM_AVR) {
      throw UsageError(path + ": an ELF file for machine " + std::to_string(header.e_machine) + ", not for the AVR");
    }
  }
  FileDescriptor file;
  ElfHandle elf;
  GElf_Ehdr header{};
};

// required: an ELF file without contents for the memory is an error, else an empty image.
MemoryImage LoadElf(const std::string& path, ImageMemory memory, bool required) {
  const OpenElf opened(path);
  Elf* const elf = opened.elf.get();
  const GElf_Ehdr& header = opened.header;
  MemoryImage image;
  const ElfMemory wanted = ElfMemoryOf(memory);
  PlaceLoadableSegments(elf, path, wanted, image);
  if (image.Empty() && memory == ImageMemory::Flash)
    throw UsageError(path + ": no loadable segment with flash contents");
  if (image.Empty() && required) throw UsageError(path + ": no " + wanted.sectionName + " section with contents");
  image.builtFor = ImageTarget{NotedDevice(elf), static_cast<unsigned>(header.e_flags & kAvrArchitectureMask)};
  return image;
}

#endif

}  // namespace

#ifndef _WIN32
std::map<std::string, uint32_t> LoadElfSymbols(const std::string& path) {
  const OpenElf opened(path);
  std::map<std::string, uint32_t> symbols;
  for (Elf_Scn* section = elf_nextscn(opened.elf.get(), nullptr); section;
       section = elf_nextscn(opened.elf.get(), section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB || header.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr) continue;
    for (size_t i = 0; i < header.sh_size / header.sh_entsize; ++i) {
      GElf_Sym symbol;
      if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr || symbol.st_shndx == SHN_UNDEF) continue;
      const char* name = elf_strptr(opened.elf.get(), header.sh_link, symbol.st_name);
      if (name != nullptr && *name != '\0') symbols.emplace(name, static_cast<uint32_t>(symbol.st_value));
    }
  }
  return symbols;
}
#endif

// avr-gcc's architectures go by the core's instructions and the flash they must reach: the
// tinyAVR cores have no hardware multiplier (the instruction set manual's MUL: "not available
// in all devices"; the ATtiny datasheets' instruction summaries lack it): avr25 up to 8 KiB,
// avr35 above. With MUL: avr4 up to 8 KiB, avr5 up to 64 KiB, avr51 at 128 KiB (ELPM),
// avr6 above (EIND, a 3-byte program counter). The small USB megaAVR parts have the tinyAVR
// core as well: GCC's manual ("AVR Options") lists the ATmega8U2/16U2/32U2 and AT90USB82/162
// under avr35.
unsigned AvrArchitecture(const DeviceProfile& part) {
  constexpr uint32_t k8KiB = 8 * 1024;
  constexpr uint32_t k64KiB = 64 * 1024;
  constexpr uint32_t k128KiB = 128 * 1024;
  const bool smallUsb = part.name.ends_with("U2") || part.name == "AT90USB82" || part.name == "AT90USB162";
  if (smallUsb) return 35;
  if (part.name.starts_with("ATtiny")) return part.flashSize <= k8KiB ? 25 : 35;
  if (part.flashSize <= k8KiB) return 4;
  if (part.flashSize <= k64KiB) return 5;
  return part.flashSize <= k128KiB ? 51 : 6;
}

std::optional<std::string> ImagePartMismatch(const MemoryImage& image, const DeviceProfile& part) {
  if (!image.builtFor) return std::nullopt;
  const ImageTarget& target = *image.builtFor;
  if (!target.device.empty()) {
    const DeviceProfile* built = FindDeviceProfile(target.device);
    // Variants with one signature (ATmega16 and ATmega16A) run each other's images.
    if (built == &part || (built != nullptr && built->signature == part.signature)) return std::nullopt;
    return "the image was built for the " + (built ? std::string(built->name) : target.device) + ", not for the " +
           std::string(part.name);
  }
  if (target.architecture == 0 || target.architecture == AvrArchitecture(part)) return std::nullopt;
  return "the image was built for the avr" + std::to_string(target.architecture) + " architecture; the " +
         std::string(part.name) + " is avr" + std::to_string(AvrArchitecture(part));
}

std::optional<FileFormat> FormatFromName(const std::filesystem::path& path) {
  const std::string extension = Lower(path.extension().string());
  if (extension == ".hex" || extension == ".eep" || extension == ".ihx") return FileFormat::IntelHex;
  if (extension == ".bin") return FileFormat::Binary;
  if (extension == ".elf") return FileFormat::Elf;
  return std::nullopt;
}

// A run of bytes at a time: one block lookup and one copy for each block it touches.
void MemoryImage::Place(uint32_t address, std::span<const uint8_t> bytes) {
  // The rest would lie beyond any 32-bit address.
  bytes = bytes.first(static_cast<size_t>(std::min<uint64_t>(bytes.size(), uint64_t{UINT32_MAX} - address + 1)));
  uint64_t at = address;
  while (!bytes.empty()) {
    const auto offset = static_cast<size_t>(at % kBlockSize);
    const size_t count = std::min<size_t>(bytes.size(), kBlockSize - offset);
    Block& block = blocks_[static_cast<uint32_t>(at / kBlockSize)];
    std::copy_n(bytes.begin(), count, block.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    block.Cover(offset, count);
    bytes = bytes.subspan(count);
    at += count;
  }
}

void MemoryImage::Block::Cover(size_t offset, size_t count) {
  while (count > 0) {
    const size_t bit = offset % 64;
    const size_t run = std::min<size_t>(count, 64 - bit);
    const uint64_t ones = run == 64 ? ~uint64_t{0} : ((uint64_t{1} << run) - 1);
    covered[offset / 64] |= ones << bit;
    offset += run;
    count -= run;
  }
}

uint64_t MemoryImage::Block::Count() const {
  uint64_t count = 0;
  for (const uint64_t word : covered) count += static_cast<uint64_t>(std::popcount(word));
  return count;
}

uint64_t MemoryImage::ByteCount() const {
  uint64_t count = 0;
  for (const auto& [number, block] : blocks_) count += block.Count();
  return count;
}

uint64_t MemoryImage::End() const {
  if (blocks_.empty()) return 0;
  const auto& [number, block] = *blocks_.rbegin();
  size_t last = kBlockSize;
  while (last > 0 && !block.Covers(last - 1)) --last;
  return uint64_t{number} * kBlockSize + last;
}

std::optional<uint8_t> MemoryImage::ByteAt(uint32_t address) const {
  const auto found = blocks_.find(address / kBlockSize);
  if (found == blocks_.end() || !found->second.Covers(address % kBlockSize)) return std::nullopt;
  return found->second.bytes[address % kBlockSize];
}

std::vector<ImageSegment> MemoryImage::Segments() const {
  std::vector<ImageSegment> segments;
  uint64_t runEnd = 0;  // one past the last byte of segments.back()
  for (const auto& [number, block] : blocks_) {
    for (size_t offset = 0; offset < kBlockSize; ++offset) {
      if (!block.Covers(offset)) continue;
      const uint64_t address = uint64_t{number} * kBlockSize + offset;
      if (segments.empty() || address != runEnd) segments.push_back({static_cast<uint32_t>(address), {}});
      segments.back().bytes.push_back(block.bytes[offset]);
      runEnd = address + 1;
    }
  }
  return segments;
}

namespace {

FileFormat FormatOf(const std::string& path) {
  CheckReadable(path);
  const std::optional<FileFormat> named = FormatFromName(path);
  return named ? *named : FormatFromContent(path);
}

}  // namespace

bool IsElfFile(const std::string& path) { return FormatOf(path) == FileFormat::Elf; }

std::optional<MemoryImage> LoadImageIfPresent(const std::string& path, ImageMemory memory) {
  if (!IsElfFile(path)) return LoadImage(path, memory);
  MemoryImage image = LoadElf(path, memory, false);
  if (image.Empty()) return std::nullopt;
  return image;
}

MemoryImage LoadImage(const std::string& path, ImageMemory memory) {
  const FileFormat format = FormatOf(path);
  MemoryImage image;
  switch (format) {
    case FileFormat::IntelHex:
      image = LoadHex(path);
      break;
    case FileFormat::Binary:
      image = LoadBinary(path);
      break;
    case FileFormat::Elf:
      image = LoadElf(path, memory, true);
      break;
  }
  if (image.Empty()) throw UsageError(path + ": holds no data");
  return image;
}

std::vector<ImageBatch> PageBatches(const MemoryImage& image, uint32_t memoryType, uint32_t pageSize,
                                    uint32_t pagesPerBatch) {
  std::vector<ImageBatch> batches;
  uint64_t batchFirstPage = 0;
  uint64_t lastPage = 0;
  for (const ImageSegment& segment : image.Segments()) {
    uint64_t address = segment.address;
    std::span<const uint8_t> rest(segment.bytes);
    while (!rest.empty()) {
      const uint64_t page = address / pageSize;
      const auto count = static_cast<size_t>(std::min<uint64_t>(rest.size(), (page + 1) * pageSize - address));
      const bool samePage = !batches.empty() && page == lastPage;
      if (batches.empty() || (!samePage && page - batchFirstPage >= pagesPerBatch)) {
        batches.emplace_back();
        batchFirstPage = page;
      }
      batches.back().chain.Append(memoryType, static_cast<uint32_t>(address), rest.first(count));
      batches.back().bytes += count;
      lastPage = page;
      address += count;
      rest = rest.subspan(count);
    }
  }
  return batches;
}

}  // namespace mkii
