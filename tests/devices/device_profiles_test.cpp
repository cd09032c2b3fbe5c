// SPDX-License-Identifier: GPL-3.0-or-later
// The part table: the facts the tools rely on, and the descriptor block built from them.

#include "devices/device_profiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <set>
#include <tuple>

#include "tests/support/required_part.h"

namespace mkii {
namespace {

uint32_t Le(const std::array<uint8_t, kDeviceDescriptorBlockSize>& block, size_t offset, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(block[offset + i]) << (8 * i);
  return value;
}

TEST(DeviceProfiles, TheDefaultIsTheATmega128) {
  const DeviceProfile& profile = DefaultDeviceProfile();
  EXPECT_EQ(profile.name, "ATmega128");
  EXPECT_EQ(profile.signature, (std::array<uint8_t, 3>{0x1E, 0x97, 0x02}));
  EXPECT_EQ(profile.jtagId, 0x0970203Fu);
  EXPECT_EQ(profile.flashSize, 131072u);
  EXPECT_EQ(profile.FlashPageCount(), 512u);
  EXPECT_EQ(profile.flashPageSize, 256);
  EXPECT_EQ(profile.eepromSize, 4096u);
  EXPECT_EQ(profile.eepromPageSize, 8);
  EXPECT_EQ(profile.lowFuse, 0xE1);
  EXPECT_EQ(profile.highFuse, 0x99);
  EXPECT_EQ(profile.extendedFuse, 0xFD);
  EXPECT_EQ(profile.lockByte, 0xFF);
  EXPECT_EQ(profile.DataSpaceSize(), 0x1100u);
}

bool MaskBit(const std::array<uint8_t, kDeviceDescriptorBlockSize>& block, size_t ioOffset, size_t extOffset,
             uint32_t dataAddress) {
  const bool io = dataAddress < 0x60;
  const uint32_t index = io ? dataAddress - 0x20 : dataAddress - 0x60;
  return (block[(io ? ioOffset : extOffset) + index / 8] >> (index % 8)) & 1;
}

TEST(DeviceProfiles, EveryPartIsConsistent) {
  ASSERT_GE(AllDeviceProfiles().size(), 60u);
  for (const auto& profile : AllDeviceProfiles()) {
    SCOPED_TRACE(std::string(profile.name));
    EXPECT_EQ(profile.FlashPageCount() * profile.flashPageSize, profile.flashSize);
    EXPECT_EQ(profile.eepromSize % profile.eepromPageSize, 0u);
    if (profile.Has(kInterfaceJtag)) {
      // Version nibble 0, Atmel's manufacturer id; the JTAG ID and the signature together name
      // the part (or the variant of the same silicon with the shortest name).
      EXPECT_EQ(profile.jtagId >> 28, 0u);
      EXPECT_EQ(profile.jtagId & 0xFFF, 0x03Fu);
      const DeviceProfile* detected = FindDeviceByJtagIdAndSignature(profile.jtagId, profile.signature);
      if (profile.detectedAs.empty()) {
        ASSERT_NE(detected, nullptr);
        EXPECT_EQ(detected->signature, profile.signature);
      }
      EXPECT_NE(FindFuseField(profile, "JTAGEN"), nullptr);
      EXPECT_NE(FindFuseField(profile, "OCDEN"), nullptr);
    } else {
      // No JTAG ID to answer, and none that detection could take for this part.
      EXPECT_EQ(profile.jtagId, 0u);
      EXPECT_NE(FindDeviceByJtagId(JtagIdFor(static_cast<uint16_t>(profile.signature[1] << 8 | profile.signature[2]))),
                &profile);
      EXPECT_TRUE(profile.Has(kInterfaceIsp));
    }
    EXPECT_EQ(profile.Has(kInterfaceIsp), FindFuseField(profile, "SPIEN") != nullptr);
    EXPECT_EQ(profile.Has(kInterfaceDebugWire), FindFuseField(profile, "DWEN") != nullptr);
    if (profile.Has(kInterfaceDebugWire)) {
      EXPECT_NE(FindFuseField(profile, "RSTDISBL"), nullptr);
    } else {
      EXPECT_EQ(profile.dwdrIoAddress, 0);
    }
    EXPECT_EQ(profile.signature[0], 0x1E);
    EXPECT_TRUE(profile.hasExtendedFuse || profile.extendedFuse == 0xFF);
    EXPECT_EQ(FindDeviceProfile(profile.name), &profile);
    EXPECT_EQ(FindDeviceProfile(profile.shortId), &profile);
    // Variants share a signature (ATmega16, ATmega16A): the shortest name answers for them.
    const DeviceProfile* bySignature = FindDeviceBySignature(profile.signature);
    ASSERT_NE(bySignature, nullptr);
    EXPECT_EQ(bySignature->signature, profile.signature);
    EXPECT_LE(bySignature->name.size(), profile.name.size());
    EXPECT_EQ(profile.clockSources.size(), 1u << std::popcount(FindFuseField(profile, "CKSEL")->mask));
  }
  EXPECT_EQ(RequiredPart("ATmega2560").flashSize, 256u * 1024u);
  EXPECT_FALSE(RequiredPart("ATmega16").hasExtendedFuse);
}

// The descriptor block of every part carries the table's values at the emulator's offsets.
TEST(DeviceProfiles, EveryDescriptorCarriesItsPartsFields) {
  namespace at = descriptor_offset;
  for (const auto& profile : AllDeviceProfiles()) {
    SCOPED_TRACE(std::string(profile.name));
    const auto block = BuildDeviceDescriptorBlock(profile);
    EXPECT_EQ(block[at::kIdrAddress], profile.ocdrIoAddress);
    EXPECT_EQ(profile.ocdrIoAddress != 0, profile.Has(kInterfaceJtag));
    EXPECT_EQ(block[at::kDwdrAddress], profile.dwdrIoAddress);
    EXPECT_EQ(block[at::kSpmcrAddress], profile.spmcrDataAddress);
    EXPECT_EQ(Le(block, at::kFlashPageSize, 2), profile.flashPageSize);
    EXPECT_EQ(Le(block, at::kFlashPageCount, 2) * Le(block, at::kFlashPageSize, 2), Le(block, at::kFlashSize, 4));
    EXPECT_EQ(Le(block, at::kFlashSize, 4), profile.flashSize);
    EXPECT_EQ(block[at::kEepromPageSize], profile.eepromPageSize);
    EXPECT_EQ(Le(block, at::kBootAddress, 4),
              profile.smallestBootWords ? profile.flashSize / 2 - profile.smallestBootWords : 0u);
    EXPECT_EQ(Le(block, at::kSmallestBootAddress, 2), 0u);
    EXPECT_EQ(Le(block, at::kUpperExtIoLocation, 2), profile.sramStart == 0x60 ? 0u : profile.sramStart - 1u);
    EXPECT_EQ(Le(block, at::kSramStart, 2), profile.sramStart);
    EXPECT_EQ(block[at::kSphAddress], profile.sphDataAddress == 0 ? 0 : 0x3E);  // small ATtiny parts have no SPH
    EXPECT_EQ(block[at::kSplAddress], 0x3D);
    EXPECT_EQ(block[at::kEnablePageProgramming], 1);
    EXPECT_EQ(block[at::kCacheType], profile.name.starts_with("AT90CAN") ? 1 : 0);
    EXPECT_EQ(block[at::kFullPageBitstream], profile.fullPageBitstream ? 1 : 0);
    EXPECT_EQ(Le(block, at::kEecrAddress, 2), profile.eecrDataAddress - 0x20u);
    EXPECT_EQ(block[at::kPcMaskExtended], (profile.flashSize / 2 - 1) >> 16);
    EXPECT_EQ(block[at::kPcMaskHigh], 0);
    // The stack pointer and EECR are readable and writable; the debug register is neither.
    for (uint32_t address :
         {uint32_t{profile.sphDataAddress}, uint32_t{profile.splDataAddress}, uint32_t{profile.eecrDataAddress}}) {
      if (address == 0) continue;  // a register the part does not have
      EXPECT_TRUE(MaskBit(block, at::kReadIo, at::kReadExtIo, address)) << address;
      EXPECT_TRUE(MaskBit(block, at::kWriteIo, at::kWriteExtIo, address)) << address;
      EXPECT_FALSE(MaskBit(block, at::kReadIoShadow, at::kReadExtIoShadow, address)) << address;
    }
    if (profile.ocdrIoAddress != 0) {
      EXPECT_FALSE(MaskBit(block, at::kReadIo, at::kReadExtIo, profile.ocdrIoAddress + 0x20u));
    }
    // A shadowed address is a readable one.
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(block[at::kReadIoShadow + i] & ~block[at::kReadIo + i], 0);
    for (size_t i = 0; i < 52; ++i) EXPECT_EQ(block[at::kReadExtIoShadow + i] & ~block[at::kReadExtIo + i], 0);
  }
}

// The ATmega32's descriptor as the vendor's IDE sends it to a real emulator (firmware 4.33) in
// a public USB capture: the offsets where a descriptor built otherwise differs.
TEST(DeviceProfiles, TheAtmega32DescriptorMatchesThePublicCapture) {
  namespace at = descriptor_offset;
  const auto block = BuildDeviceDescriptorBlock(RequiredPart("ATmega32"));
  EXPECT_EQ(block[at::kSphAddress], 0x3E);
  EXPECT_EQ(block[at::kSplAddress], 0x3D);
  EXPECT_EQ(Le(block, at::kEecrAddress, 2), 0x1Cu);
  EXPECT_EQ(Le(block, at::kBootAddress, 4), 0x3F00u);
  EXPECT_EQ(Le(block, at::kSmallestBootAddress, 2), 0u);
  EXPECT_EQ(Le(block, at::kUpperExtIoLocation, 2), 0u);
  EXPECT_EQ(block[at::kPcMaskHigh], 0);
  EXPECT_EQ(block[at::kFullPageBitstream], 1);
  // UDR (I/O 0x0C), SPDR (0x0F) and OCDR (0x31) are not read; PORTA (0x1B) is; only I/O
  // 0x20, where UBRRH and UCSRC share an address, is shadowed.
  for (const uint32_t io : {0x0Cu, 0x0Fu, 0x31u}) EXPECT_FALSE(MaskBit(block, at::kReadIo, at::kReadExtIo, io + 0x20));
  EXPECT_TRUE(MaskBit(block, at::kReadIo, at::kReadExtIo, 0x1B + 0x20));
  for (const size_t shadow : {at::kReadIoShadow, at::kWriteIoShadow}) {
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(block[shadow + i], i == 4 ? 0x01 : 0x00) << shadow << " " << i;
  }
}

// Values read off the parts' headers by hand, against the generated table.
TEST(DeviceProfiles, SpotChecksAgainstTheHeaders) {
  const DeviceProfile& m1284p = RequiredPart("m1284p");
  EXPECT_EQ(m1284p.signature, (std::array<uint8_t, 3>{0x1E, 0x97, 0x05}));
  EXPECT_EQ(m1284p.flashSize, 0x20000u);
  EXPECT_EQ(m1284p.sramSize, 0x4000u);
  EXPECT_EQ(m1284p.lowFuse, 0x62);
  EXPECT_EQ(m1284p.ocdrIoAddress, 0x31);
  EXPECT_EQ(m1284p.rampzIoAddress, 0x3B);
  const DeviceProfile& c128 = RequiredPart("AT90CAN128");
  EXPECT_EQ(c128.signature, (std::array<uint8_t, 3>{0x1E, 0x97, 0x81}));
  EXPECT_EQ(c128.eecrDataAddress, 0x3F);
  const DeviceProfile& m2560 = RequiredPart("m2560");
  EXPECT_EQ(m2560.eindIoAddress, 0x3C);
  EXPECT_EQ(m2560.sramStart, 0x200);
  EXPECT_EQ(RequiredPart("ATmega32A").ocdrIoAddress, 0x31);                 // from the datasheet, not the header
  EXPECT_EQ(RequiredPart("ATmega32U4").lowFuse, 0x5E);                      // likewise
  EXPECT_EQ(FindDeviceBySignature({0x1E, 0x94, 0x05})->name, "ATmega169");  // not the ATmega165
  // The debugWIRE data register, which the descriptor hands the emulator.
  const DeviceProfile& m328p = RequiredPart("ATmega328P");
  EXPECT_EQ(m328p.dwdrIoAddress, 0x31);
  EXPECT_EQ(BuildDeviceDescriptorBlock(m328p)[descriptor_offset::kDwdrAddress], 0x31);
  // The ATtiny84's 128 kHz oscillator is CKSEL 0100; 0011 is reserved.
  const DeviceProfile& t84 = RequiredPart("ATtiny84");
  EXPECT_EQ(ClockSourceOf(t84, 0x64), ClockSource::Rc128kHz);
  EXPECT_EQ(ClockSourceOf(t84, 0x63), ClockSource::Reserved);
}

// Only the ATmega128's early debug unit lacks BREAK; the device files set the full-page
// bitstream flag on the older JTAG parts.
TEST(DeviceProfiles, TheAtmega128sEarlyDebugUnit) {
  const std::set<std::string_view> fullPage = {"ATmega16",  "ATmega16A", "ATmega32",   "ATmega32A", "ATmega64",
                                               "ATmega64A", "ATmega128", "ATmega128A", "ATmega162"};
  for (const auto& profile : AllDeviceProfiles()) {
    SCOPED_TRACE(std::string(profile.name));
    const bool early = profile.name == "ATmega128" || profile.name == "ATmega128A";
    EXPECT_EQ(profile.softwareBreakpoints, !early);
    EXPECT_EQ(profile.fullPageBitstream, fullPage.contains(profile.name));
  }
  const ProgrammingTimes& m128a = FindDeviceProfile("ATmega128A")->times;
  EXPECT_EQ(std::tie(m128a.flashPageUs, m128a.eepromPageUs, m128a.chipEraseUs), std::tuple(5000u, 10000u, 10000u));
}

// The ATmega165 and ATmega169 print the same signature and JTAG part number: a chip that reads
// so is taken for the ATmega169; naming the ATmega165 still finds it.
TEST(DeviceProfiles, DetectionOfPartsThatReadAlike) {
  EXPECT_EQ(FindDeviceProfile("ATmega165")->signature, (std::array<uint8_t, 3>{0x1E, 0x94, 0x05}));
  EXPECT_EQ(FindDeviceBySignature({0x1E, 0x94, 0x05})->name, "ATmega169");
  EXPECT_EQ(FindDeviceByJtagId(0x3940503Fu)->name, "ATmega169");  // revision 3
  EXPECT_EQ(FindDeviceByJtagId(DefaultDeviceProfile().jtagId), &DefaultDeviceProfile());
  EXPECT_EQ(FindDeviceByJtagId(0x0123403Fu), nullptr);
  EXPECT_EQ(FindDeviceBySignature({0x1E, 0x94, 0x0F})->name, "ATmega164A");
  // The A parts carry their P sibling's JTAG part number: only the signature tells them apart.
  const struct {
    std::string_view part;
    uint16_t jtagPartNumber;
  } shared[] = {{"ATmega164A", 0x940A},  {"ATmega324A", 0x9511}, {"ATmega644A", 0x960A},  {"ATmega1284", 0x9705},
                {"ATmega165A", 0x9407},  {"ATmega325A", 0x950D}, {"ATmega3250A", 0x950E}, {"ATmega645A", 0x960D},
                {"ATmega6450A", 0x960E}, {"ATmega169A", 0x9405}, {"ATmega329A", 0x950B},  {"ATmega3290A", 0x950C},
                {"ATmega649A", 0x960B},  {"ATmega6490A", 0x960C}};
  for (const auto& [name, partNumber] : shared) {
    SCOPED_TRACE(std::string(name));
    const DeviceProfile& part = RequiredPart(name);
    EXPECT_EQ(part.jtagId, JtagIdFor(partNumber));
    EXPECT_GE(DevicesWithJtagId(part.jtagId).size(), 2u);
    EXPECT_EQ(FindDeviceByJtagIdAndSignature(part.jtagId | 0x10000000u, part.signature), &part);
  }
  EXPECT_EQ(FindDeviceBySignature({0x1E, 0x94, 0x0A})->name, "ATmega164P");
  for (const auto& profile : AllDeviceProfiles()) {
    if (profile.detectedAs.empty()) continue;
    SCOPED_TRACE(std::string(profile.name));
    const DeviceProfile* other = FindDeviceProfile(profile.detectedAs);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->signature, profile.signature);
    EXPECT_EQ(other->jtagId, profile.jtagId);
  }
}

// EESAVE lies in the high fuse on most parts and in the low fuse's bit 6 on the ATmega406.
TEST(DeviceProfiles, FuseFieldsAreFoundWhereThePartKeepsThem) {
  const DeviceProfile& m406 = *FindDeviceProfile("ATmega406");
  EXPECT_FALSE(FuseFieldProgrammed(m406, "EESAVE", std::array<uint8_t, 2>{0xCD, 0xF7}));
  EXPECT_TRUE(FuseFieldProgrammed(m406, "EESAVE", std::array<uint8_t, 2>{0x8D, 0xFF}));
  EXPECT_TRUE(FuseFieldProgrammed(DefaultDeviceProfile(), "EESAVE", std::array<uint8_t, 3>{0xFF, 0xF7, 0xFF}));
  EXPECT_FALSE(FuseFieldProgrammed(DefaultDeviceProfile(), "EESAVE", std::array<uint8_t, 1>{0x00}));  // no high byte
  EXPECT_FALSE(FuseFieldProgrammed(DefaultDeviceProfile(), "HWBE", std::array<uint8_t, 3>{}));        // no such field
}

TEST(DeviceProfiles, LookupIgnoresCase) {
  EXPECT_EQ(FindDeviceProfile("atmega128"), &DefaultDeviceProfile());
  EXPECT_EQ(RequiredPart("ATMEGA644P").signature[2], 0x0A);
  EXPECT_EQ(RequiredPart("M1284P").name, "ATmega1284P");
  EXPECT_EQ(RequiredPart("c128").name, "AT90CAN128");
  EXPECT_EQ(RequiredPart("usb1287").name, "AT90USB1287");
  EXPECT_EQ(FindDeviceProfile("ATmega12"), nullptr);
  EXPECT_EQ(FindDeviceProfile(""), nullptr);
  EXPECT_EQ(FindDeviceBySignature({0x1E, 0x00, 0x00}), nullptr);
}

TEST(DeviceProfiles, DescriptorBlockCarriesTheFieldsTheAgentReads) {
  const auto m128 = BuildDeviceDescriptorBlock(DefaultDeviceProfile());
  EXPECT_EQ(Le(m128, 243, 2), 256u);
  EXPECT_EQ(Le(m128, 245, 1), 8u);
  EXPECT_EQ(Le(m128, 252, 4), 131072u);
  EXPECT_EQ(Le(m128, 281, 2), 512u);
  EXPECT_EQ(m128[240], 0x22);  // OCDR
  EXPECT_EQ(m128[242], 0x3B);  // RAMPZ
  EXPECT_EQ(Le(m128, 290, 2), 0x100u);
  EXPECT_EQ(Le(m128, 296, 2), 0x1Cu);  // EECR in the extension
  const auto m2560 = BuildDeviceDescriptorBlock(RequiredPart("ATmega2560"));
  EXPECT_EQ(Le(m2560, 252, 4), 262144u);
  EXPECT_EQ(Le(m2560, 281, 2), 1024u);
  const auto m16 = BuildDeviceDescriptorBlock(RequiredPart("ATmega16"));
  EXPECT_EQ(Le(m16, 243, 2), 128u);
  EXPECT_EQ(Le(m16, 245, 1), 4u);
  EXPECT_EQ(m16[242], 0);  // no RAMPZ
}

// The device file names every value of a field; the others are reserved.
TEST(DeviceProfiles, ReservedValuesAreTheOnesTheDeviceFileDoesNotName) {
  const DeviceProfile& m644p = RequiredPart("ATmega644P");
  EXPECT_EQ(UnnamedFuseValue(m644p, std::array<uint8_t, 3>{m644p.lowFuse, m644p.highFuse, m644p.extendedFuse}),
            nullptr);
  // BODLEVEL 011 (extended 0xFB) is reserved on the ATmega644P.
  const NamedFieldInfo* reserved = UnnamedFuseValue(m644p, std::array<uint8_t, 3>{0x62, 0x99, 0xFB});
  ASSERT_NE(reserved, nullptr);
  EXPECT_EQ(reserved->name, "BODLEVEL");
  EXPECT_FALSE(FieldValueNamed(*reserved, 0xFB));
  EXPECT_TRUE(FieldValueNamed(*reserved, 0xFD));
  EXPECT_EQ(UnnamedFuseValue(m644p, std::array<uint8_t, 1>{0x62}), nullptr);  // the bytes not given are not looked at
  // LB 01 is reserved; the ATmega48P has LB alone.
  EXPECT_EQ(UnnamedLockValue(DefaultDeviceProfile(), 0xFD)->name, "LB");
  EXPECT_EQ(UnnamedLockValue(DefaultDeviceProfile(), 0xFC), nullptr);
  EXPECT_EQ(RequiredPart("ATmega48P").namedLockFields.size(), 1u);
}

}  // namespace
}  // namespace mkii
