// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/device_profiles.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace mkii {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

template <typename Block>
void PutLittleEndian(Block& block, size_t offset, uint32_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) block[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename Block>
void PutMasks(Block& block, size_t ioOffset, size_t extOffset, std::span<const uint8_t> mask) {
  std::ranges::copy(mask.first(8), block.begin() + static_cast<std::ptrdiff_t>(ioOffset));
  std::ranges::copy(mask.subspan(8), block.begin() + static_cast<std::ptrdiff_t>(extOffset));
}

// A data address of the I/O space as the descriptor carries it; 0 stays 0 (no such register).
uint8_t IoAddress(uint32_t dataAddress) { return dataAddress >= 0x20 ? static_cast<uint8_t>(dataAddress - 0x20) : 0; }

const NamedFieldInfo* FirstUnnamed(std::span<const NamedFieldInfo> fields, std::span<const uint8_t> bytes) {
  const auto field = std::ranges::find_if(
      fields, [&](const NamedFieldInfo& f) { return f.byte < bytes.size() && !FieldValueNamed(f, bytes[f.byte]); });
  return field == fields.end() ? nullptr : &*field;
}

}  // namespace

bool FieldValueNamed(const NamedFieldInfo& field, uint8_t byte) {
  const auto value = static_cast<uint8_t>(byte & field.mask);
  return std::ranges::find(field.values, value, &FieldChoiceInfo::value) != field.values.end();
}

const NamedFieldInfo* UnnamedFuseValue(const DeviceProfile& profile, std::span<const uint8_t> fuses) {
  return FirstUnnamed(profile.namedFuseFields, fuses);
}

const NamedFieldInfo* UnnamedLockValue(const DeviceProfile& profile, uint8_t lock) {
  return FirstUnnamed(profile.namedLockFields, std::span<const uint8_t>(&lock, 1));
}

std::span<const DeviceProfile> AllDeviceProfiles() { return GeneratedDeviceProfiles(); }

ClockSource ClockSourceOfLetter(char letter) {
  switch (letter) {
    case 'X':
      return ClockSource::ExternalClock;
    case 'I':
      return ClockSource::CalibratedRc;
    case 'K':
      return ClockSource::Rc128kHz;
    case 'R':
      return ClockSource::ExternalRc;
    case 'L':
      return ClockSource::LowFrequencyCrystal;
    case 'C':
      return ClockSource::Crystal;
    case '?':
      return ClockSource::Unknown;
    default:
      return ClockSource::Reserved;
  }
}

ClockSource ClockSourceOf(const DeviceProfile& part, uint8_t lowFuse) {
  const auto cksel = std::ranges::find(part.fuseFields, std::string_view("CKSEL"), &FuseFieldInfo::name);
  if (cksel == part.fuseFields.end() || cksel->byte != 0 || cksel->mask == 0) return ClockSource::Unknown;
  const auto value = static_cast<size_t>((lowFuse & cksel->mask) / (cksel->mask & -cksel->mask));
  return value < part.clockSources.size() ? ClockSourceOfLetter(part.clockSources[value]) : ClockSource::Unknown;
}

const DeviceProfile& DefaultDeviceProfile() { return AllDeviceProfiles().front(); }

const DeviceProfile* FindDeviceProfile(std::string_view name) {
  for (const auto& profile : AllDeviceProfiles()) {
    if (EqualsIgnoringCase(profile.name, name) || EqualsIgnoringCase(profile.shortId, name)) return &profile;
  }
  return nullptr;
}

// Of the parts that read alike, the one detection names: the shortest name, never one whose
// facts hand it to another part.
template <typename Matches>
const DeviceProfile* FindDetected(Matches matches) {
  const DeviceProfile* found = nullptr;
  for (const auto& profile : AllDeviceProfiles()) {
    if (!matches(profile) || !profile.detectedAs.empty()) continue;
    if (found == nullptr || profile.name.size() < found->name.size()) found = &profile;
  }
  return found;
}

const DeviceProfile* FindDeviceBySignature(const std::array<uint8_t, 3>& signature) {
  return FindDetected([&](const DeviceProfile& profile) { return profile.signature == signature; });
}

namespace {
// The JTAG ID's version nibble is the silicon revision: any revision is the part.
bool SamePartNumber(uint32_t a, uint32_t b) {
  constexpr uint32_t kWithoutVersion = 0x0FFFFFFF;
  return (a & kWithoutVersion) == (b & kWithoutVersion);
}
}  // namespace

const DeviceProfile* FindDeviceByJtagId(uint32_t jtagId) {
  return FindDetected([&](const DeviceProfile& profile) {
    return profile.Has(kInterfaceJtag) && SamePartNumber(profile.jtagId, jtagId);
  });
}

std::vector<const DeviceProfile*> DevicesWithJtagId(uint32_t jtagId) {
  std::vector<const DeviceProfile*> found;
  for (const auto& profile : AllDeviceProfiles()) {
    if (profile.Has(kInterfaceJtag) && SamePartNumber(profile.jtagId, jtagId)) found.push_back(&profile);
  }
  return found;
}

const DeviceProfile* FindDeviceByJtagIdAndSignature(uint32_t jtagId, const std::array<uint8_t, 3>& signature) {
  return FindDetected([&](const DeviceProfile& profile) {
    return profile.Has(kInterfaceJtag) && SamePartNumber(profile.jtagId, jtagId) && profile.signature == signature;
  });
}

const FuseFieldInfo* FindFuseField(const DeviceProfile& profile, std::string_view name) {
  const auto field = std::ranges::find(profile.fuseFields, name, &FuseFieldInfo::name);
  return field == profile.fuseFields.end() ? nullptr : &*field;
}

const FuseFieldInfo* FindLockField(const DeviceProfile& profile, std::string_view name) {
  const auto field = std::ranges::find(profile.lockFields, name, &FuseFieldInfo::name);
  return field == profile.lockFields.end() ? nullptr : &*field;
}

bool FuseFieldProgrammed(const DeviceProfile& profile, std::string_view name, std::span<const uint8_t> fuses) {
  const FuseFieldInfo* field = FindFuseField(profile, name);
  return field != nullptr && field->byte < fuses.size() && (fuses[field->byte] & field->mask) == 0;
}

uint32_t ResetWordAddress(const DeviceProfile& profile, std::span<const uint8_t> fuses) {
  const FuseFieldInfo* bootsz = FindFuseField(profile, "BOOTSZ");
  if (bootsz == nullptr || !FuseFieldProgrammed(profile, "BOOTRST", fuses)) return 0;
  // BOOTSZ = 11 is the smallest section; each lower setting doubles it.
  const unsigned setting = (fuses[bootsz->byte] & bootsz->mask) / (bootsz->mask & -bootsz->mask);
  return profile.flashSize / 2 - (uint32_t{profile.smallestBootWords} << (3 - setting));
}

std::string InterfaceNames(const DeviceProfile& profile) {
  std::string names;
  for (const auto& [which, name] : {std::pair{kInterfaceJtag, "JTAG"}, std::pair{kInterfaceIsp, "ISP"},
                                    std::pair{kInterfaceDebugWire, "debugWIRE"}}) {
    if (profile.Has(which)) names += (names.empty() ? "" : ", ") + std::string(name);
  }
  return names;
}

std::string KnownDeviceNames() {
  std::string names;
  for (const auto& profile : AllDeviceProfiles()) names += (names.empty() ? "" : ", ") + std::string(profile.name);
  return names;
}

// Every field by the rule the vendor's IDE follows: its descriptor for the ATmega32, sent to a
// real emulator (firmware 4.33) in a public USB capture, shows each rule; the part's values
// come from its device file (ATDF) through the part table.
std::array<uint8_t, kDeviceDescriptorBlockSize> BuildDeviceDescriptorBlock(const DeviceProfile& profile) {
  namespace at = descriptor_offset;
  std::array<uint8_t, kDeviceDescriptorBlockSize> block{};
  // 0-255: read, read shadow, write and write shadow masks of I/O (0x20-0x5F) and extended I/O
  // (0x60-0x1FF), from the registers' ocd-rw attributes: UDR, SPDR and OCDR, whose reads have
  // side effects, are not read; the shadows cover only an address two registers share (UBRRH
  // and UCSRC, I/O 0x20 on the ATmega32).
  if (profile.ioMasks != nullptr) {
    const std::span<const uint8_t> masks(*profile.ioMasks);
    const size_t offsets[][2] = {{at::kReadIo, at::kReadExtIo},
                                 {at::kReadIoShadow, at::kReadExtIoShadow},
                                 {at::kWriteIo, at::kWriteExtIo},
                                 {at::kWriteIoShadow, at::kWriteExtIoShadow}};
    for (size_t i = 0; i < std::size(offsets); ++i) {
      PutMasks(block, offsets[i][0], offsets[i][1], masks.subspan(i * kIoMaskBytes, kIoMaskBytes));
    }
  }
  block[at::kIdrAddress] = profile.ocdrIoAddress;       // ATDF OCD_DATAREG: an I/O address
  block[at::kSpmcrAddress] = profile.spmcrDataAddress;  // a data address (0x57 on the ATmega32)
  block[at::kRampzAddress] = profile.rampzIoAddress;    // I/O; 0 where the ATDF has no RAMPZ
  PutLittleEndian(block, at::kFlashPageSize, profile.flashPageSize, 2);
  block[at::kEepromPageSize] = profile.eepromPageSize;
  const uint32_t flashWords = profile.flashSize / 2;
  // The smallest boot section's word address (0x3F00 on the ATmega32); the start the fuses
  // select is the host's to send separately.
  PutLittleEndian(block, at::kBootAddress, profile.smallestBootWords ? flashWords - profile.smallestBootWords : 0, 4);
  // The highest extended I/O address; 0 on a part without extended I/O (SRAM from 0x60).
  PutLittleEndian(block, at::kUpperExtIoLocation, profile.sramStart > 0x60 ? profile.sramStart - 1u : 0u, 2);
  PutLittleEndian(block, at::kFlashSize, profile.flashSize, 4);
  // 256-278 (EEPROM and flash instruction bytes) and 284 (the debugWIRE base PC): no public
  // fact gives them for the debugWIRE parts; they stay 0, unknown.
  block[at::kSphAddress] = IoAddress(profile.sphDataAddress);  // I/O addresses: 0x3E, 0x3D
  block[at::kSplAddress] = IoAddress(profile.splDataAddress);
  PutLittleEndian(block, at::kFlashPageCount, profile.FlashPageCount(), 2);
  block[at::kDwdrAddress] = profile.dwdrIoAddress;                    // ATDF OCD_DATAREG of a debugWIRE part: I/O
  block[at::kFullPageBitstream] = profile.fullPageBitstream ? 1 : 0;  // ATDF ALLOWFULLPAGESTREAM
  // 286-287 stay 0, as the capture shows.
  block[at::kEnablePageProgramming] = 1;
  block[at::kCacheType] = profile.cacheType;
  PutLittleEndian(block, at::kSramStart, profile.sramStart, 2);
  // The program counter's bits above 16; the high byte is 0 as the capture shows for the
  // ATmega32 (16K words), and no public fact gives it for another part.
  block[at::kPcMaskExtended] = static_cast<uint8_t>((flashWords - 1) >> 16);
  block[at::kPcMaskHigh] = 0;
  block[at::kEindAddress] = profile.eindIoAddress;
  PutLittleEndian(block, at::kEecrAddress, IoAddress(profile.eecrDataAddress), 2);  // I/O: 0x1C
  return block;
}

}  // namespace mkii
