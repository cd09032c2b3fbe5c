// SPDX-License-Identifier: GPL-3.0-or-later
// The part table: the facts the tools rely on, and the descriptor block built from them.

#include "devices/device_profiles.h"

#include <gtest/gtest.h>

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

TEST(DeviceProfiles, EveryPartIsConsistent) {
  ASSERT_GE(AllDeviceProfiles().size(), 5u);
  for (const auto& profile : AllDeviceProfiles()) {
    SCOPED_TRACE(std::string(profile.name));
    EXPECT_EQ(profile.flashSize % profile.flashPageSize, 0u);
    EXPECT_EQ(profile.eepromSize % profile.eepromPageSize, 0u);
    // The JTAG part number is the signature's second and third byte; version nibble 0.
    EXPECT_EQ(profile.jtagId >> 28, 0u);
    EXPECT_EQ((profile.jtagId >> 12) & 0xFFFF, (uint32_t{profile.signature[1]} << 8) | profile.signature[2]);
    EXPECT_EQ(profile.jtagId & 0xFFF, 0x03Fu);
    EXPECT_EQ(profile.signature[0], 0x1E);
    EXPECT_TRUE(profile.hasExtendedFuse || profile.extendedFuse == 0xFF);
    EXPECT_EQ(FindDeviceProfile(profile.name), &profile);
    EXPECT_EQ(FindDeviceBySignature(profile.signature), &profile);
  }
  EXPECT_EQ(FindDeviceProfile("ATmega2560")->flashSize, 256u * 1024u);
  EXPECT_FALSE(FindDeviceProfile("ATmega16")->hasExtendedFuse);
}

TEST(DeviceProfiles, LookupIgnoresCase) {
  EXPECT_EQ(FindDeviceProfile("atmega128"), &DefaultDeviceProfile());
  EXPECT_EQ(FindDeviceProfile("ATMEGA644P")->signature[2], 0x0A);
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
  EXPECT_EQ(Le(m128, 296, 2), 0x3Cu);  // EECR in the extension
  const auto m2560 = BuildDeviceDescriptorBlock(*FindDeviceProfile("ATmega2560"));
  EXPECT_EQ(Le(m2560, 252, 4), 262144u);
  EXPECT_EQ(Le(m2560, 281, 2), 1024u);
  const auto m16 = BuildDeviceDescriptorBlock(*FindDeviceProfile("ATmega16"));
  EXPECT_EQ(Le(m16, 243, 2), 128u);
  EXPECT_EQ(Le(m16, 245, 1), 4u);
  EXPECT_EQ(m16[242], 0);  // no RAMPZ
}

}  // namespace
}  // namespace mkii
