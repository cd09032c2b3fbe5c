// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The AVR parts the tools know: sizes, identities and factory settings from the
// datasheets, one table shared by the simulated emulator and the tools.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace mkii {

inline constexpr size_t kDeviceDescriptorSize = 296;       // the emulator's descriptor
inline constexpr size_t kDeviceDescriptorBlockSize = 298;  // descriptor + 16-bit extension

// Offsets of the descriptor fields (all little-endian).
namespace descriptor_offset {
inline constexpr size_t kIdrAddress = 240;          // OCD register (OCDR), I/O address
inline constexpr size_t kSpmcrAddress = 241;        // SPM control register, data-space address
inline constexpr size_t kRampzAddress = 242;        // RAMPZ, I/O address; 0 when the part has none
inline constexpr size_t kFlashPageSize = 243;       // 16-bit, bytes
inline constexpr size_t kEepromPageSize = 245;      // 8-bit, bytes
inline constexpr size_t kBootAddress = 246;         // 32-bit, byte address of the largest boot section
inline constexpr size_t kUpperExtIoLocation = 250;  // 16-bit, highest extended I/O data address
inline constexpr size_t kFlashSize = 252;           // 32-bit, bytes
inline constexpr size_t kSphAddress = 279;          // stack pointer high, data-space address
inline constexpr size_t kSplAddress = 280;          // stack pointer low, data-space address
inline constexpr size_t kFlashPageCount = 281;      // 16-bit
inline constexpr size_t kSramStart = 290;           // 16-bit, data-space address
inline constexpr size_t kEindAddress = 295;         // EIND, I/O address; 0 when the part has none
inline constexpr size_t kEecrAddress = 296;         // the 16-bit extension: EECR, data-space address
}  // namespace descriptor_offset

// Program and erase times of the part (datasheet tWD values), used by the simulator's
// optional realistic timing.
struct ProgrammingTimes {
  uint32_t flashPageUs = 4500;
  uint32_t eepromPageUs = 9000;
  uint32_t chipEraseUs = 9000;
  uint32_t fuseUs = 4500;
};

// The clock sources the low fuse's CKSEL bits select.
enum class ClockSource { ExternalClock, CalibratedRc, Rc128kHz, ExternalRc, LowFrequencyCrystal, Crystal, Reserved };

// The two CKSEL encodings: ATmega16/32/128, and ATmega644/2560.
ClockSource ClassicClockSource(uint8_t lowFuse);
ClockSource NewerClockSource(uint8_t lowFuse);
// The part's own oscillators, there on every board.
constexpr bool IsInternal(ClockSource source) {
  return source == ClockSource::CalibratedRc || source == ClockSource::Rc128kHz;
}

struct DeviceProfile {
  std::string_view name;  // as the datasheet writes it, e.g. "ATmega128"
  std::array<uint8_t, 3> signature;
  uint32_t jtagId;         // version nibble 0, part number, manufacturer 0x01F, bit 0 set
  uint32_t flashSize;      // bytes
  uint16_t flashPageSize;  // bytes
  uint32_t eepromSize;     // bytes
  uint8_t eepromPageSize;  // bytes
  uint16_t sramStart;      // data-space address of the first SRAM byte
  uint32_t sramSize;       // bytes
  uint8_t lowFuse;         // factory values
  uint8_t highFuse;
  uint8_t extendedFuse;  // 0xFF when the part has no extended fuse
  bool hasExtendedFuse;
  uint8_t lockByte;               // factory (unprogrammed) lock byte
  uint8_t eesaveMask;             // EESAVE's bit in the high fuse (0 = programmed)
  std::array<uint8_t, 4> osccal;  // calibration bytes, osccalCount of them in use
  uint8_t osccalCount;
  // Register addresses and layout facts for the descriptor block.
  uint8_t ocdrIoAddress;
  uint8_t spmcrDataAddress;
  uint8_t rampzIoAddress;  // 0: none
  uint8_t eindIoAddress;   // 0: none
  uint16_t eecrDataAddress;
  uint8_t sphDataAddress;
  uint8_t splDataAddress;
  uint16_t upperExtIoLocation;
  uint32_t bootByteAddress;  // start of the largest boot section (BOOTSZ = 00)
  ProgrammingTimes times;
  ClockSource (*clockSource)(uint8_t lowFuse) = ClassicClockSource;

  constexpr uint32_t FlashPageCount() const { return flashSize / flashPageSize; }
  // Registers, I/O and SRAM: addresses 0 to DataSpaceSize() - 1.
  constexpr uint32_t DataSpaceSize() const { return sramStart + sramSize; }
  constexpr uint8_t FuseCount() const { return hasExtendedFuse ? 3 : 2; }
};

// Every known part; the first one (ATmega128) is the default.
std::span<const DeviceProfile> AllDeviceProfiles();
const DeviceProfile& DefaultDeviceProfile();
// Case-insensitive; nullptr when unknown.
const DeviceProfile* FindDeviceProfile(std::string_view name);
const DeviceProfile* FindDeviceBySignature(const std::array<uint8_t, 3>& signature);

// The block a host hands to Connect: the emulator's device descriptor (296 bytes) and the
// 16-bit extension (EECR address). Fields not known for the part are zero.
std::array<uint8_t, kDeviceDescriptorBlockSize> BuildDeviceDescriptorBlock(const DeviceProfile& profile);

}  // namespace mkii
