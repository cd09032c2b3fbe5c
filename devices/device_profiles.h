// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The AVR parts the tools know: every megaAVR and AT90 part with a JTAG interface and the
// ISP and debugWIRE parts of the ATmega48/88/168/328 and ATtiny families, their sizes,
// identities, interfaces, registers and factory settings, one table shared by the simulated
// emulator and the tools. The table (parts_table.cpp) is generated from Microchip's device
// files (devices/atdf) and devices/datasheet_facts.json by devices/generate/generate_parts.py;
// a test reads avr-libc's I/O headers as a second, independent reader.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol_facts.h"

namespace mkii {

inline constexpr size_t kDeviceDescriptorSize = protocol::kDeviceDescriptorSize.value;  // the emulator's descriptor
inline constexpr size_t kDeviceDescriptorBlockSize = kDeviceDescriptorSize + 2;         // descriptor + 16-bit extension

// Offsets of the descriptor fields (all little-endian).
namespace descriptor_offset {
inline constexpr size_t kIdrAddress = 240;             // OCD register (OCDR), I/O address
inline constexpr size_t kSpmcrAddress = 241;           // SPM control register, data-space address
inline constexpr size_t kRampzAddress = 242;           // RAMPZ, I/O address; 0 when the part has none
inline constexpr size_t kFlashPageSize = 243;          // 16-bit, bytes
inline constexpr size_t kEepromPageSize = 245;         // 8-bit, bytes
inline constexpr size_t kBootAddress = 246;            // 32-bit, word address of the smallest boot section
inline constexpr size_t kUpperExtIoLocation = 250;     // 16-bit, highest extended I/O data address; 0 without
inline constexpr size_t kFlashSize = 252;              // 32-bit, bytes
inline constexpr size_t kSphAddress = 279;             // stack pointer high, I/O address
inline constexpr size_t kSplAddress = 280;             // stack pointer low, I/O address
inline constexpr size_t kFlashPageCount = 281;         // 16-bit
inline constexpr size_t kDwdrAddress = 283;            // debugWIRE data register, I/O address; 0 without
inline constexpr size_t kSramStart = 290;              // 16-bit, data-space address
inline constexpr size_t kReadIo = 0;                   // 8 bytes, a bit per I/O location 0..63
inline constexpr size_t kReadIoShadow = 8;             // 8 bytes: read through the emulator's shadow copy
inline constexpr size_t kWriteIo = 16;                 // 8 bytes
inline constexpr size_t kWriteIoShadow = 24;           // 8 bytes
inline constexpr size_t kReadExtIo = 32;               // 52 bytes, a bit per data address 0x60..0x1FF
inline constexpr size_t kReadExtIoShadow = 84;         // 52 bytes
inline constexpr size_t kWriteExtIo = 136;             // 52 bytes
inline constexpr size_t kWriteExtIoShadow = 188;       // 52 bytes
inline constexpr size_t kFullPageBitstream = 285;      // AllowFullPageBitstream (ATDF ALLOWFULLPAGESTREAM)
inline constexpr size_t kSmallestBootAddress = 286;    // 16-bit, 0 as the vendor's IDE sends it
inline constexpr size_t kEnablePageProgramming = 288;  // 1 for JTAG parts
inline constexpr size_t kCacheType = 289;              // 0 normal, 1 CAN parts
inline constexpr size_t kPcMaskExtended = 293;         // program counter bits 23..16
inline constexpr size_t kPcMaskHigh = 294;             // program counter bits 15..8
inline constexpr size_t kEindAddress = 295;            // EIND, I/O address; 0 when the part has none
inline constexpr size_t kEecrAddress = 296;            // the 16-bit extension: EECR, I/O address
}  // namespace descriptor_offset

// Program and erase times of the part (datasheet tWD values), used by the simulator's
// optional realistic timing.
struct ProgrammingTimes {
  uint32_t flashPageUs = 4500;
  uint32_t eepromPageUs = 9000;
  uint32_t chipEraseUs = 9000;
  uint32_t fuseUs = 4500;
};

// A fuse field as the part's header names it: a single bit (JTAGEN) or a group (CKSEL).
struct FuseFieldInfo {
  std::string_view name;
  uint8_t byte;  // 0 low, 1 high, 2 extended
  uint8_t mask;
  std::string_view description;  // the header's comment; empty where it has none
};

// One coding of a field's bits, in place (masked, not shifted).
struct FieldChoiceInfo {
  uint8_t value;
  std::string_view text;
};

// One program command's values (flash or EEPROM) as the STK500v2 ISP packet carries them
// (Atmel AVR068, CMD_PROGRAM_FLASH_ISP / CMD_PROGRAM_EEPROM_ISP).
struct IspProgramValues {
  // Bit 0 page mode; bits 1-3 word mode's and 4-6 page mode's wait (timed delay, value
  // polling, RDY/BSY polling). Bit 7, write the page, is the host's to set (AVR068).
  uint8_t mode;
  uint8_t delayMs;
  std::array<uint8_t, 3> instructions;  // load (or write) a byte, write the page, read back
  std::array<uint8_t, 2> pollValues;    // what a busy part reads back (value polling)
};

// The part's serial programming values: its device file's ISP_INTERFACE group.
struct IspParameters {
  // Entering programming mode (CMD_ENTER_PROGMODE_ISP).
  uint8_t timeoutMs;
  uint8_t stabiliseDelayMs;
  uint8_t commandDelayMs;
  uint8_t syncLoops;
  uint8_t byteDelayMs;
  uint8_t pollValue;  // the programming enable's echo
  uint8_t pollIndex;  // which of the four answer bytes holds it (1-based; 0 no check)
  uint8_t eraseDelayMs;
  uint8_t erasePollMethod;  // 0 wait eraseDelayMs, 1 poll RDY/BSY
  IspProgramValues flash;
  IspProgramValues eeprom;
  // Which answer byte (1-based) holds the value of a read.
  uint8_t fusePollIndex;
  uint8_t lockPollIndex;
  uint8_t signaturePollIndex;
  uint8_t osccalPollIndex;
};

// The descriptor's masks, each I/O then extended I/O (60 bytes): read, read shadow, write,
// write shadow.
inline constexpr size_t kIoMaskBytes = 60;
using IoMasks = std::array<uint8_t, 4 * kIoMaskBytes>;

// A fuse or lock field as the part's device file (ATDF) gives it, with every value it names
// (in place: masked, not shifted). A value it does not name is reserved.
struct NamedFieldInfo {
  std::string_view name;  // the device file's: "SUT_CKSEL", "BOOTSZ", "LB"
  uint8_t byte;           // fuses: 0 low, 1 high, 2 extended; the lock byte: 0
  uint8_t mask;
  std::span<const FieldChoiceInfo> values;
};

// The clock sources the low fuse's CKSEL bits select.
enum class ClockSource {
  ExternalClock,
  CalibratedRc,
  Rc128kHz,
  ExternalRc,
  LowFrequencyCrystal,
  Crystal,
  Reserved,
  Unknown,  // a setting the part table has no coding for
};

// The part's own oscillators, there on every board.
constexpr bool IsInternal(ClockSource source) {
  return source == ClockSource::CalibratedRc || source == ClockSource::Rc128kHz;
}

// A letter of DeviceProfile::clockSources.
ClockSource ClockSourceOfLetter(char letter);

// The emulator's ways into a part, a bit each in DeviceProfile::interfaces.
enum PartInterface : uint8_t {
  kInterfaceJtag = 1,
  kInterfaceIsp = 2,  // SPI serial programming
  kInterfaceDebugWire = 4,
};

inline constexpr uint32_t kAtmelJedecId = 0x01F;

// Version nibble 0, 16-bit part number, 11-bit manufacturer id, bit 0 always 1.
constexpr uint32_t JtagIdFor(uint16_t partNumber) {
  return (static_cast<uint32_t>(partNumber) << 12) | (kAtmelJedecId << 1) | 1u;
}

struct DeviceProfile {
  std::string_view name;  // as the datasheet writes it, e.g. "ATmega128"
  std::array<uint8_t, 3> signature;
  uint32_t jtagId;  // the device file's: version nibble 0, part number, manufacturer 0x01F, bit 0 set; 0 without JTAG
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
  std::string_view shortId;                    // the id the field's tools use: "m128", "m1284p", "c128", "usb1287"
  std::span<const FuseFieldInfo> fuseFields;   // extended byte first, each byte from its top bit down
  std::span<const FuseFieldInfo> lockFields;   // the lock byte's: BLB1, BLB0, LB (byte 0)
  std::span<const FieldChoiceInfo> bodLevels;  // BODLEVEL codings; empty where the facts have none
  uint16_t smallestBootWords;                  // BOOTSZ = 11; each further setting doubles it
  // One letter per CKSEL value: X external clock, I calibrated internal RC, K internal 128 kHz
  // RC, R external RC, L low-frequency crystal, C crystal or resonator, - reserved, ? unknown.
  std::string_view clockSources;
  std::string_view clockStyle;  // the datasheet's clock table: "classic" (ATmega16/32/64/128), "newer", ...
  bool hasBootLockBits;
  uint8_t cacheType;
  bool fullPageBitstream;
  bool softwareBreakpoints;  // the debug unit takes the BREAK instruction
  // Set where another part reads alike (signature, JTAG ID): detection takes the chip for that part.
  std::string_view detectedAs;
  const IoMasks* ioMasks;
  uint8_t interfaces;     // PartInterface bits
  uint8_t dwdrIoAddress;  // the debugWIRE data register; 0 without debugWIRE or where no source gives it
  std::string_view datasheet;
  // The fields whose values the device file names; single bits and unnamed fields are not listed.
  std::span<const NamedFieldInfo> namedFuseFields;
  std::span<const NamedFieldInfo> namedLockFields;
  // The calibrated RC oscillator's speed in kHz for each CKSEL value that selects it; 0 elsewhere.
  std::array<uint16_t, 16> rcKhz;
  const IspParameters* isp = nullptr;  // nullptr without ISP

  constexpr bool Has(PartInterface which) const { return (interfaces & which) != 0; }

  constexpr uint32_t FlashPageCount() const { return flashSize / flashPageSize; }
  // Registers, I/O and SRAM: addresses 0 to DataSpaceSize() - 1.
  constexpr uint32_t DataSpaceSize() const { return sramStart + sramSize; }
  constexpr uint8_t FuseCount() const { return hasExtendedFuse ? 3 : 2; }
};

// What the low fuse's CKSEL bits select on the part.
ClockSource ClockSourceOf(const DeviceProfile& part, uint8_t lowFuse);

// Every known part; the first one (ATmega128) is the default.
std::span<const DeviceProfile> AllDeviceProfiles();
const DeviceProfile& DefaultDeviceProfile();
// The datasheet name or the short id, case-insensitive; nullptr when unknown.
const DeviceProfile* FindDeviceProfile(std::string_view name);
// Variants share signatures (ATmega16 and ATmega16A): the shortest name answers, and a part
// with detectedAs never does.
const DeviceProfile* FindDeviceBySignature(const std::array<uint8_t, 3>& signature);
// Likewise by the JTAG ID's part number (its version nibble is ignored); parts without JTAG
// never answer. Where parts share a JTAG ID (the ATmega164A and ATmega164P) the answer is one
// of them: only the signature tells them apart.
const DeviceProfile* FindDeviceByJtagId(uint32_t jtagId);
// Every part with JTAG whose JTAG ID has this part number.
std::vector<const DeviceProfile*> DevicesWithJtagId(uint32_t jtagId);
// The part with this JTAG ID and signature (detectedAs parts never answer); nullptr when none.
const DeviceProfile* FindDeviceByJtagIdAndSignature(uint32_t jtagId, const std::array<uint8_t, 3>& signature);
// The table's field of the part; nullptr when the part has none of that name.
const FuseFieldInfo* FindFuseField(const DeviceProfile& profile, std::string_view name);
// The part's lock byte field of that name ("LB", "BLB0", "BLB1"); nullptr when it has none.
const FuseFieldInfo* FindLockField(const DeviceProfile& profile, std::string_view name);
// Whether the fuse bytes (low, high, extended) program the part's field of that name (all its
// bits 0); false when the part has no such field or the bytes do not reach its byte.
bool FuseFieldProgrammed(const DeviceProfile& profile, std::string_view name, std::span<const uint8_t> fuses);
// Where a reset starts (a word address): the boot section BOOTSZ sizes where BOOTRST is
// programmed, else 0.
uint32_t ResetWordAddress(const DeviceProfile& profile, std::span<const uint8_t> fuses);
// Whether the device file names this value of the field (the byte's bits under its mask).
bool FieldValueNamed(const NamedFieldInfo& field, uint8_t byte);
// The first of the part's fields the device file names values for whose value in these bytes
// (low, high, extended; the lock byte alone for the lock) it does not name, that is a reserved
// value; nullptr when every field holds a named value. Bytes the span does not reach are skipped.
const NamedFieldInfo* UnnamedFuseValue(const DeviceProfile& profile, std::span<const uint8_t> fuses);
const NamedFieldInfo* UnnamedLockValue(const DeviceProfile& profile, uint8_t lock);
// "JTAG, ISP, debugWIRE": the part's interfaces as mkii parts lists them.
std::string InterfaceNames(const DeviceProfile& profile);
// "ATmega128, ATmega1280, ..." for error messages.
std::string KnownDeviceNames();

// The generated table, in the order AllDeviceProfiles() gives.
std::span<const DeviceProfile> GeneratedDeviceProfiles();

// The block a host hands to Connect: the emulator's device descriptor (296 bytes) and the
// 16-bit extension (EECR address). Fields not known for the part are zero.
std::array<uint8_t, kDeviceDescriptorBlockSize> BuildDeviceDescriptorBlock(const DeviceProfile& profile);

}  // namespace mkii
