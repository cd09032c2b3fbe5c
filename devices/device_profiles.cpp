// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/device_profiles.h"

#include <algorithm>
#include <cctype>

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

}  // namespace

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

const DeviceProfile* FindDeviceByJtagId(uint32_t jtagId) {
  constexpr uint32_t kWithoutVersion = 0x0FFFFFFF;
  return FindDetected([&](const DeviceProfile& profile) {
    return profile.Has(kInterfaceJtag) && (profile.jtagId & kWithoutVersion) == (jtagId & kWithoutVersion);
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

std::array<uint8_t, kDeviceDescriptorBlockSize> BuildDeviceDescriptorBlock(const DeviceProfile& profile) {
  namespace at = descriptor_offset;
  std::array<uint8_t, kDeviceDescriptorBlockSize> block{};
  if (profile.ioMasks != nullptr) {
    const std::span<const uint8_t> masks(*profile.ioMasks);
    const auto read = masks.first(kIoMaskBytes);
    PutMasks(block, at::kReadIo, at::kReadExtIo, read);
    PutMasks(block, at::kReadIoShadow, at::kReadExtIoShadow, masks.subspan(kIoMaskBytes));
    PutMasks(block, at::kWriteIo, at::kWriteExtIo, read);
  }
  block[at::kIdrAddress] = profile.ocdrIoAddress;
  block[at::kSpmcrAddress] = profile.spmcrDataAddress;
  block[at::kRampzAddress] = profile.rampzIoAddress;
  PutLittleEndian(block, at::kFlashPageSize, profile.flashPageSize, 2);
  block[at::kEepromPageSize] = profile.eepromPageSize;
  PutLittleEndian(block, at::kBootAddress, profile.bootByteAddress, 4);
  PutLittleEndian(block, at::kUpperExtIoLocation, profile.upperExtIoLocation, 2);
  PutLittleEndian(block, at::kFlashSize, profile.flashSize, 4);
  block[at::kSphAddress] = profile.sphDataAddress;
  block[at::kSplAddress] = profile.splDataAddress;
  PutLittleEndian(block, at::kFlashPageCount, profile.FlashPageCount(), 2);
  block[at::kDwdrAddress] = profile.dwdrIoAddress;
  const uint32_t flashWords = profile.flashSize / 2;
  block[at::kFullPageBitstream] = profile.fullPageBitstream ? 1 : 0;
  PutLittleEndian(block, at::kSmallestBootAddress, flashWords - profile.smallestBootWords, 2);
  block[at::kEnablePageProgramming] = 1;
  block[at::kCacheType] = profile.cacheType;
  PutLittleEndian(block, at::kSramStart, profile.sramStart, 2);
  const uint32_t pcMask = flashWords - 1;
  block[at::kPcMaskExtended] = static_cast<uint8_t>(pcMask >> 16);
  block[at::kPcMaskHigh] = static_cast<uint8_t>(pcMask >> 8);
  block[at::kEindAddress] = profile.eindIoAddress;
  PutLittleEndian(block, at::kEecrAddress, profile.eecrDataAddress, 2);
  return block;
}

}  // namespace mkii
