// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/device_profiles.h"

#include <algorithm>
#include <cctype>

namespace mkii {
namespace {

constexpr uint32_t kAtmelJedecId = 0x01F;

// Version nibble 0, 16-bit part number, 11-bit manufacturer id, bit 0 always 1.
constexpr uint32_t JtagIdFor(uint16_t partNumber) {
  return (static_cast<uint32_t>(partNumber) << 12) | (kAtmelJedecId << 1) | 1u;
}

// The classic megaAVR times (ATmega16/32/128): tWD_FUSE 4.5 ms, tWD_FLASH 4.5 ms,
// tWD_EEPROM 9.0 ms, tWD_ERASE 9.0 ms.
constexpr ProgrammingTimes kClassicTimes{4500, 9000, 9000, 4500};
// The newer parts (ATmega644/2560): EEPROM 3.6 ms.
constexpr ProgrammingTimes kNewerTimes{4500, 3600, 9000, 4500};

}  // namespace

ClockSource ClassicClockSource(uint8_t lowFuse) {
  const unsigned cksel = lowFuse & 0x0F;
  if (cksel == 0) return ClockSource::ExternalClock;
  if (cksel <= 4) return ClockSource::CalibratedRc;
  if (cksel <= 8) return ClockSource::ExternalRc;
  if (cksel == 9) return ClockSource::LowFrequencyCrystal;
  return ClockSource::Crystal;
}

ClockSource NewerClockSource(uint8_t lowFuse) {
  switch (lowFuse & 0x0F) {
    case 0x0:
      return ClockSource::ExternalClock;
    case 0x1:
      return ClockSource::Reserved;
    case 0x2:
      return ClockSource::CalibratedRc;
    case 0x3:
      return ClockSource::Rc128kHz;
    case 0x4:
    case 0x5:
      return ClockSource::LowFrequencyCrystal;
    default:
      return ClockSource::Crystal;
  }
}

namespace {

constexpr DeviceProfile kProfiles[] = {
    {.name = "ATmega128",
     .signature = {0x1E, 0x97, 0x02},
     .jtagId = JtagIdFor(0x9702),
     .flashSize = 128 * 1024,
     .flashPageSize = 256,
     .eepromSize = 4096,
     .eepromPageSize = 8,
     .sramStart = 0x100,
     .sramSize = 4096,
     .lowFuse = 0xE1,
     .highFuse = 0x99,
     .extendedFuse = 0xFD,
     .hasExtendedFuse = true,
     .lockByte = 0xFF,
     .eesaveMask = 0x08,
     .osccal = {0xAC, 0xB0, 0xB3, 0xB7},
     .osccalCount = 4,
     .ocdrIoAddress = 0x22,
     .spmcrDataAddress = 0x68,
     .rampzIoAddress = 0x3B,
     .eindIoAddress = 0,
     .eecrDataAddress = 0x3C,
     .sphDataAddress = 0x5E,
     .splDataAddress = 0x5D,
     .upperExtIoLocation = 0xFF,
     .bootByteAddress = 0x1E000,
     .times = kClassicTimes},
    {.name = "ATmega16",
     .signature = {0x1E, 0x94, 0x03},
     .jtagId = JtagIdFor(0x9403),
     .flashSize = 16 * 1024,
     .flashPageSize = 128,
     .eepromSize = 512,
     .eepromPageSize = 4,
     .sramStart = 0x60,
     .sramSize = 1024,
     .lowFuse = 0xE1,
     .highFuse = 0x99,
     .extendedFuse = 0xFF,
     .hasExtendedFuse = false,
     .lockByte = 0xFF,
     .eesaveMask = 0x08,
     .osccal = {0xA9, 0xAD, 0xB1, 0xB5},
     .osccalCount = 4,
     .ocdrIoAddress = 0x31,
     .spmcrDataAddress = 0x57,
     .rampzIoAddress = 0,
     .eindIoAddress = 0,
     .eecrDataAddress = 0x3C,
     .sphDataAddress = 0x5E,
     .splDataAddress = 0x5D,
     .upperExtIoLocation = 0x5F,
     .bootByteAddress = 0x3800,
     .times = kClassicTimes},
    {.name = "ATmega32",
     .signature = {0x1E, 0x95, 0x02},
     .jtagId = JtagIdFor(0x9502),
     .flashSize = 32 * 1024,
     .flashPageSize = 128,
     .eepromSize = 1024,
     .eepromPageSize = 4,
     .sramStart = 0x60,
     .sramSize = 2048,
     .lowFuse = 0xE1,
     .highFuse = 0x99,
     .extendedFuse = 0xFF,
     .hasExtendedFuse = false,
     .lockByte = 0xFF,
     .eesaveMask = 0x08,
     .osccal = {0xAA, 0xAE, 0xB2, 0xB6},
     .osccalCount = 4,
     .ocdrIoAddress = 0x31,
     .spmcrDataAddress = 0x57,
     .rampzIoAddress = 0,
     .eindIoAddress = 0,
     .eecrDataAddress = 0x3C,
     .sphDataAddress = 0x5E,
     .splDataAddress = 0x5D,
     .upperExtIoLocation = 0x5F,
     .bootByteAddress = 0x7000,
     .times = kClassicTimes},
    {.name = "ATmega644",
     .signature = {0x1E, 0x96, 0x09},
     .jtagId = JtagIdFor(0x9609),
     .flashSize = 64 * 1024,
     .flashPageSize = 256,
     .eepromSize = 2048,
     .eepromPageSize = 8,
     .sramStart = 0x100,
     .sramSize = 4096,
     .lowFuse = 0x62,
     .highFuse = 0x99,
     .extendedFuse = 0xFF,
     .hasExtendedFuse = true,
     .lockByte = 0xFF,
     .eesaveMask = 0x08,
     .osccal = {0xA4, 0, 0, 0},
     .osccalCount = 1,
     .ocdrIoAddress = 0x31,
     .spmcrDataAddress = 0x57,
     .rampzIoAddress = 0,
     .eindIoAddress = 0,
     .eecrDataAddress = 0x3F,
     .sphDataAddress = 0x5E,
     .splDataAddress = 0x5D,
     .upperExtIoLocation = 0xFF,
     .bootByteAddress = 0xE000,
     .times = kNewerTimes,
     .clockSource = NewerClockSource},
    {.name = "ATmega644P",
     .signature = {0x1E, 0x96, 0x0A},
     .jtagId = JtagIdFor(0x960A),
     .flashSize = 64 * 1024,
     .flashPageSize = 256,
     .eepromSize = 2048,
     .eepromPageSize = 8,
     .sramStart = 0x100,
     .sramSize = 4096,
     .lowFuse = 0x62,
     .highFuse = 0x99,
     .extendedFuse = 0xFF,
     .hasExtendedFuse = true,
     .lockByte = 0xFF,
     .eesaveMask = 0x08,
     .osccal = {0xA5, 0, 0, 0},
     .osccalCount = 1,
     .ocdrIoAddress = 0x31,
     .spmcrDataAddress = 0x57,
     .rampzIoAddress = 0,
     .eindIoAddress = 0,
     .eecrDataAddress = 0x3F,
     .sphDataAddress = 0x5E,
     .splDataAddress = 0x5D,
     .upperExtIoLocation = 0xFF,
     .bootByteAddress = 0xE000,
     .times = kNewerTimes,
     .clockSource = NewerClockSource},
    {.name = "ATmega2560",
     .signature = {0x1E, 0x98, 0x01},
     .jtagId = JtagIdFor(0x9801),
     .flashSize = 256 * 1024,
     .flashPageSize = 256,
     .eepromSize = 4096,
     .eepromPageSize = 8,
     .sramStart = 0x200,
     .sramSize = 8192,
     .lowFuse = 0x62,
     .highFuse = 0x99,
     .extendedFuse = 0xFF,
     .hasExtendedFuse = true,
     .lockByte = 0xFF,
     .eesaveMask = 0x08,
     .osccal = {0xA6, 0, 0, 0},
     .osccalCount = 1,
     .ocdrIoAddress = 0x31,
     .spmcrDataAddress = 0x57,
     .rampzIoAddress = 0x3B,
     .eindIoAddress = 0x3C,
     .eecrDataAddress = 0x3F,
     .sphDataAddress = 0x5E,
     .splDataAddress = 0x5D,
     .upperExtIoLocation = 0x1FF,
     .bootByteAddress = 0x3E000,
     .times = kNewerTimes,
     .clockSource = NewerClockSource},
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

template <typename Block>
void PutLittleEndian(Block& block, size_t offset, uint32_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) block[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::span<const DeviceProfile> AllDeviceProfiles() { return kProfiles; }

const DeviceProfile& DefaultDeviceProfile() { return kProfiles[0]; }

const DeviceProfile* FindDeviceProfile(std::string_view name) {
  for (const auto& profile : kProfiles) {
    if (EqualsIgnoringCase(profile.name, name)) return &profile;
  }
  return nullptr;
}

const DeviceProfile* FindDeviceBySignature(const std::array<uint8_t, 3>& signature) {
  for (const auto& profile : kProfiles) {
    if (profile.signature == signature) return &profile;
  }
  return nullptr;
}

std::array<uint8_t, kDeviceDescriptorBlockSize> BuildDeviceDescriptorBlock(const DeviceProfile& profile) {
  namespace at = descriptor_offset;
  std::array<uint8_t, kDeviceDescriptorBlockSize> block{};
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
  PutLittleEndian(block, at::kSramStart, profile.sramStart, 2);
  block[at::kEindAddress] = profile.eindIoAddress;
  PutLittleEndian(block, at::kEecrAddress, profile.eecrDataAddress, 2);
  return block;
}

}  // namespace mkii
