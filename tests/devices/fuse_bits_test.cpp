// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/fuse_bits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <string>
#include <vector>

namespace mkii {

void PrintTo(const DecodedField& field, std::ostream* os) {
  *os << field.name << "=" << field.bits << " " << field.meaning;
}

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

const PartBits& Part(std::string_view name) {
  const PartBits* bits = FindPartBits(name);
  if (bits == nullptr) throw std::runtime_error("no tables for " + std::string(name));
  return *bits;
}

auto Decoded(const std::string& name, const std::string& bits, const std::string& meaning) {
  return AllOf(Field(&DecodedField::name, name), Field(&DecodedField::bits, bits),
               Field(&DecodedField::meaning, HasSubstr(meaning)));
}

TEST(FuseNames, DecodesTheAtmega128FactoryFuses) {
  const std::array<uint8_t, 3> factory{0xE1, 0x99, 0xFD};
  const auto fields = DecodeFuses(Part("atmega128"), factory);
  EXPECT_THAT(fields, SizeIs(12));
  EXPECT_THAT(fields, Contains(Decoded("M103C", "0", "ATmega103 compatibility")));
  EXPECT_THAT(fields, Contains(Decoded("JTAGEN", "0", "JTAG interface enabled")));
  EXPECT_THAT(fields, Contains(Decoded("OCDEN", "1", "disabled")));
  EXPECT_THAT(fields, Contains(Decoded("BOOTSZ", "00", "4096 words, start address $F000")));
  EXPECT_THAT(fields, Contains(Decoded("BODLEVEL", "1", "2.7 V")));
  EXPECT_THAT(fields,
              Contains(Decoded("SUT/CKSEL", "10/0001", "internal RC oscillator 1 MHz; start-up time 6 CK + 64 ms")));
}

TEST(FuseNames, NamesReservedSettingsAndDecodesTheLockByte) {
  const std::array<uint8_t, 3> reservedClock{0x31, 0x99, 0xFD};  // CKSEL 0001 with SUT 11
  EXPECT_THAT(DecodeFuses(Part("ATmega128"), reservedClock), Contains(Decoded("SUT/CKSEL", "11/0001", "reserved")));
  EXPECT_THAT(DecodeLock(Part("ATmega128"), 0xCC),
              ElementsAre(Decoded("LB", "00", "Mode 3"), Decoded("BLB0", "11", "Application Protection Mode 1"),
                          Decoded("BLB1", "00", "Boot Loader Protection Mode 3")));
}

// A value the device file does not name decodes as reserved, and the guard's query finds it:
// the ATmega644P's BODLEVEL 011, the ATmega128's SUT/CKSEL 11/0001, LB 01.
TEST(FuseNames, ValuesTheDeviceFileDoesNotNameAreReserved) {
  const std::array<uint8_t, 3> bod011{0x62, 0x99, 0xFB};
  EXPECT_THAT(DecodeFuses(Part("ATmega644P"), bod011), Contains(Decoded("BODLEVEL", "011", "reserved")));
  ASSERT_NE(ReservedFuseValue(Part("ATmega644P"), bod011), nullptr);
  EXPECT_EQ(ReservedFuseValue(Part("ATmega644P"), bod011)->name, "BODLEVEL");
  EXPECT_EQ(ReservedFuseValue(Part("ATmega128"), std::array<uint8_t, 3>{0x31, 0x99, 0xFD})->name, "SUT_CKSEL");
  EXPECT_EQ(ReservedLockValue(Part("ATmega128"), 0xFD)->name, "LB");
  EXPECT_THAT(DecodeLock(Part("ATmega128"), 0xFD), Contains(Decoded("LB", "01", "reserved")));
  // The ATmega48P's lock byte has LB alone.
  EXPECT_THAT(DecodeLock(Part("ATmega48P"), 0xFF), ElementsAre(Decoded("LB", "11", "Mode 1")));
}

TEST(FuseNames, PartsWithoutAnExtendedFuseDecodeTwoBytes) {
  const std::array<uint8_t, 2> factory{0xE1, 0x99};
  const auto fields = DecodeFuses(Part("ATmega32"), factory);
  EXPECT_THAT(fields, Contains(Decoded("BOOTSZ", "00", "2048 words, start address $3800")));
  EXPECT_THAT(fields, SizeIs(10));
  const std::array<uint8_t, 3> newer{0x62, 0x99, 0xFF};
  EXPECT_THAT(DecodeFuses(Part("ATmega2560"), newer),
              AllOf(Contains(Decoded("CKDIV8", "0", "divided by 8")), Contains(Decoded("CKSEL", "0010", "8 MHz")),
                    Contains(Decoded("BODLEVEL", "111", "disabled"))));
}

struct DecodeCase {
  const char* part;
  std::vector<uint8_t> fuses;
  std::vector<std::array<const char*, 3>> expected;  // name, bits, a piece of the meaning
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.part << " " << ::testing::PrintToString(c.fuses); }

class FamilyDecodingTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(FamilyDecodingTest, NamesEveryFieldTheDatasheetDoes) {
  const DecodeCase& c = GetParam();
  const auto fields = DecodeFuses(Part(c.part), c.fuses);
  EXPECT_THAT(fields, Not(Contains(Field(&DecodedField::meaning, HasSubstr("does not name")))));
  for (const auto& [name, bits, meaning] : c.expected) EXPECT_THAT(fields, Contains(Decoded(name, bits, meaning)));
}

INSTANTIATE_TEST_SUITE_P(
    Families, FamilyDecodingTest,
    ::testing::Values(
        DecodeCase{"ATmega128",
                   {0xEF, 0x99, 0xFF},
                   {{"SUT/CKSEL", "10/1111", "high frequency; start-up time 16K CK + 4 ms"},
                    {"BODLEVEL", "1", "2.7 V"},
                    {"M103C", "1", "native mode"}}},
        DecodeCase{"ATmega164P",
                   {0x62, 0x99, 0xFF},
                   {{"CKSEL", "0010", "calibrated internal RC oscillator 8 MHz"},
                    {"SUT", "10", "start-up time 6 CK + 14 CK + 65 ms"},
                    {"BOOTSZ", "00", "boot section 1024 words, start address $1C00"},
                    {"BODLEVEL", "111", "disabled"}}},
        DecodeCase{"ATmega164P",  // a crystal: CKSEL0 chooses the table's half
                   {0xFF, 0x99, 0xFC},
                   {{"SUT", "11", "16K CK + 14 CK + 65 ms"}, {"BODLEVEL", "100", "4.3 V"}}},
        DecodeCase{"ATmega164P", {0xF2, 0x99, 0xFF}, {{"SUT", "11", "reserved"}}},  // the RC has no SUT 11
        DecodeCase{"ATmega2560",
                   {0xC4, 0x99, 0xFD},
                   {{"CKSEL", "0100", "low-frequency crystal"},
                    {"SUT", "00", "1K CK + 14 CK (BOD enabled)"},
                    {"BODLEVEL", "101", "2.7 V"}}},
        DecodeCase{"ATmega2560", {0xF3, 0x99, 0xFF}, {{"SUT", "11", "reserved"}}},  // the 128 kHz RC has no SUT 11
        DecodeCase{
            "AT90CAN128", {0x62, 0x99, 0xF5}, {{"BODLEVEL", "010", "2.7 V"}, {"SUT", "10", "6 CK + 14 CK + 65 ms"}}},
        DecodeCase{
            "AT90CAN128", {0xE4, 0x99, 0xFF}, {{"SUT", "10", "32K CK + 65 ms"}, {"BODLEVEL", "111", "disabled"}}},
        DecodeCase{"ATmega32U4",
                   {0x5E, 0x99, 0xF3},
                   {{"HWBE", "0", "programmed"},
                    {"BODLEVEL", "011", "2.6 V"},
                    {"SUT", "01", "258 CK + 14 CK + 65 ms"},
                    {"CKSEL", "1110", "crystal"}}},
        DecodeCase{"ATmega406",
                   {0xCD, 0xFE},
                   {{"CKSEL", "1", "calibrated internal RC oscillator as the slow clock"},
                    {"EESAVE", "1", "EEPROM erased by chip erase"},
                    {"OCDEN", "1", "on-chip debugging disabled"},
                    {"JTAGEN", "0", "JTAG interface enabled"},
                    {"BOOTSZ", "00", "boot section 2048 words"}}},
        DecodeCase{"ATmega406", {0x8C, 0xFC}, {{"CKSEL", "0", "32 kHz"}, {"EESAVE", "0", "preserved"}}},
        DecodeCase{"ATmega328P",  // the boot section from 256 words (BOOTSZ 11) to 2048 (00)
                   {0x62, 0xD9, 0xFF},
                   {{"BOOTSZ", "00", "boot section 2048 words, start address $3800"}}},
        DecodeCase{"ATmega328P", {0x62, 0xDF, 0xFF}, {{"BOOTSZ", "11", "boot section 256 words, start address $3F00"}}},
        DecodeCase{"ATtiny84", {0x64, 0xDF, 0xFF}, {{"CKSEL", "0100", "128 kHz"}}}));

struct HazardCase {
  const char* part;
  std::vector<uint8_t> current;
  std::vector<uint8_t> wanted;
  std::vector<std::string> hazards;  // a piece of each expected reason, in order
};

void PrintTo(const HazardCase& c, std::ostream* os) {
  *os << c.part << " " << ::testing::PrintToString(c.current) << " -> " << ::testing::PrintToString(c.wanted);
}

class FuseWriteHazardsTest : public ::testing::TestWithParam<HazardCase> {};

TEST_P(FuseWriteHazardsTest, FindsWhatCutsTheEmulatorOff) {
  const HazardCase& c = GetParam();
  const auto hazards = FuseWriteHazards(Part(c.part), c.current, c.wanted);
  ASSERT_THAT(hazards, SizeIs(c.hazards.size()));
  for (size_t i = 0; i < hazards.size(); ++i) EXPECT_THAT(hazards[i], HasSubstr(c.hazards[i]));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FuseWriteHazardsTest,
    ::testing::Values(HazardCase{"ATmega128", {0xE1, 0x99, 0xFD}, {0xE1, 0x99, 0xFD}, {}},          // factory values
                      HazardCase{"ATmega128", {0xE1, 0x99, 0xFD}, {0xE4, 0x19, 0xFF}, {}},          // RC 8 MHz, OCD on
                      HazardCase{"ATmega128", {0xE1, 0x99, 0xFD}, {0xE1, 0xD9, 0xFD}, {"JTAGEN"}},  // JTAG off
                      HazardCase{"ATmega128", {0xE1, 0x99, 0xFD}, {0xE1, 0xB9, 0xFD}, {"SPIEN"}},   // ISP off
                      HazardCase{"ATmega128", {0xE1, 0x99, 0xFD}, {0xEF, 0xF9, 0xFD}, {"JTAGEN", "SPIEN", "crystal"}},
                      HazardCase{"ATmega128", {0xE1, 0x99, 0xFD}, {0xE0, 0x99, 0xFD}, {"external clock"}},
                      HazardCase{"ATmega128", {0xEF, 0x99, 0xFD}, {0xFF, 0x99, 0xFD}, {}},  // crystal stays
                      HazardCase{"ATmega128", {0xEF, 0x99, 0xFD}, {0xE1, 0x99, 0xFD}, {}},  // back to the RC
                      HazardCase{"ATmega128", {0xEF, 0x99, 0xFD}, {0xEE, 0x99, 0xFD}, {}},  // another crystal setting
                      HazardCase{"ATmega128", {0xE5, 0x99, 0xFD}, {0xE6, 0x99, 0xFD}, {}},  // another external RC
                      // CKSEL 0011 and 0100, which the table does not name: flagged when it changes
                      HazardCase{"ATmega32U4", {0x53, 0x99, 0xF3}, {0x54, 0x99, 0xF3}, {"does not name"}},
                      HazardCase{"ATmega32U4", {0x53, 0x99, 0xF3}, {0x43, 0x99, 0xF3}, {}},
                      HazardCase{"ATmega644", {0x62, 0x99, 0xFF}, {0x61, 0x99, 0xFF}, {"reserved"}},  // CKSEL 0001
                      HazardCase{"ATmega644", {0x61, 0x99, 0xFF}, {0x61, 0x99, 0xFF}, {"reserved"}},  // stays reserved
                      HazardCase{"ATmega644", {0x61, 0x99, 0xFF}, {0x51, 0x99, 0xFF}, {"reserved"}},  // another SUT
                      HazardCase{"ATmega644", {0x62, 0x99, 0xFF}, {0x63, 0x99, 0xFF}, {}},            // 128 kHz RC
                      HazardCase{"ATmega16", {0xE1, 0x99}, {0xE1, 0xD9}, {"JTAGEN"}},
                      HazardCase{"ATmega644P", {0x62, 0x99, 0xFF}, {0x62, 0xD9, 0xFF}, {"JTAGEN"}},
                      HazardCase{"m644p", {0x62, 0x99, 0xFF}, {0x6F, 0xB9, 0xFF}, {"SPIEN", "crystal"}},
                      HazardCase{
                          "AT90CAN128", {0x62, 0x99, 0xFF}, {0x60, 0xF9, 0xFF}, {"JTAGEN", "SPIEN", "external clock"}},
                      HazardCase{"c128", {0x62, 0x99, 0xFF}, {0x63, 0x99, 0xFF}, {"reserved"}},  // no 128 kHz RC
                      HazardCase{"AT90CAN128", {0x62, 0x99, 0xFF}, {0x22, 0x99, 0xFF}, {}}));    // CKDIV8 off

// Every part in the table: its factory fuses decode without a reserved field, and the guard of
// the part's programming interface (JTAG where it has it, else ISP) finds JTAGEN, SPIEN (where
// the part has them) and a change to an external clock.
TEST(FuseNames, EveryPartDecodesAndGuardsItsOwnBits) {
  for (const DeviceProfile& profile : AllDeviceProfiles()) {
    SCOPED_TRACE(std::string(profile.name));
    const PartBits& part = Part(profile.name);
    std::vector<uint8_t> factory{profile.lowFuse, profile.highFuse, profile.extendedFuse};
    factory.resize(profile.FuseCount());
    const auto fields = DecodeFuses(part, factory);
    EXPECT_THAT(fields, Not(Contains(Field(&DecodedField::meaning, "reserved"))));
    EXPECT_EQ(ReservedFuseValue(part, factory), nullptr);
    EXPECT_EQ(ReservedLockValue(part, profile.lockByte), nullptr);
    EXPECT_EQ(std::ranges::count(fields, "JTAGEN", &DecodedField::name), profile.Has(kInterfaceJtag) ? 1 : 0);
    const auto via = profile.Has(kInterfaceJtag) ? ProgrammingInterface::Jtag : ProgrammingInterface::Isp;
    auto wanted = factory;
    std::vector<std::string> expected;
    for (const char* name : {"JTAGEN", "SPIEN"}) {
      if (const FuseFieldInfo* field = FindFuseField(profile, name)) {
        wanted[field->byte] |= field->mask;
        expected.emplace_back(name);
      }
    }
    // The ATmega406 runs on its internal oscillators only.
    if (const auto external = profile.clockSources.find('X'); external != std::string_view::npos) {
      const FuseFieldInfo* cksel = FindFuseField(profile, "CKSEL");
      wanted[0] = static_cast<uint8_t>((wanted[0] & ~cksel->mask) | (external << std::countr_zero(cksel->mask)));
      expected.push_back("external clock");
    }
    const auto hazards = FuseWriteHazards(part, factory, wanted, via);
    ASSERT_THAT(hazards, SizeIs(expected.size()));
    for (size_t i = 0; i < hazards.size(); ++i) EXPECT_THAT(hazards[i], HasSubstr(expected[i]));
  }
}

// Lock modes 2 and 3 end with a chip erase, which JTAG and ISP always offer: refused only
// where debugWIRE holds the reset pin (DWEN programmed, or not known).
TEST(LockWriteHazards, RefuseTheModesThatStopProgrammingOnlyWhereDwenIsProgrammed) {
  const DeviceProfile& m128 = DefaultDeviceProfile();
  const DeviceProfile& m328p = *FindDeviceProfile("ATmega328P");
  const std::vector<uint8_t> m128Fuses = {0xE1, 0x99, 0xFD};
  const std::vector<uint8_t> dwenOff = {0x62, 0xD9, 0xFF};
  const std::vector<uint8_t> dwenOn = {0x62, 0x99, 0xFF};
  for (const uint8_t lock : std::vector<uint8_t>{0xFF, 0xCF, 0xFE, 0xFC}) {
    EXPECT_THAT(LockWriteHazards(m128, lock, m128Fuses), IsEmpty());
    EXPECT_THAT(LockWriteHazards(m328p, lock, dwenOff), IsEmpty());
  }
  EXPECT_THAT(LockWriteHazards(m328p, 0xCF, dwenOn), IsEmpty());  // boot and application protection only
  EXPECT_THAT(LockWriteHazards(m328p, 0xFE, dwenOn), ElementsAre(HasSubstr("lock mode 2")));
  EXPECT_THAT(LockWriteHazards(m328p, 0xFC, {}), ElementsAre(HasSubstr("switches debugWIRE off")));
  EXPECT_THAT(LockModeNote(m128, 0xFC), HasSubstr("lock mode 3 stops all further programming"));
  EXPECT_THAT(LockModeNote(m128, 0xCF), IsEmpty());
  for (const DeviceProfile& part : AllDeviceProfiles()) {
    SCOPED_TRACE(std::string(part.name));
    EXPECT_TRUE(LockBlocksProgramming(part, 0xFE));
    EXPECT_FALSE(LockBlocksVerification(part, 0xFE));
    EXPECT_TRUE(LockBlocksVerification(part, 0xFC));
    EXPECT_FALSE(LockBlocksProgramming(part, 0xC3));
    if (part.hasBootLockBits) {
      EXPECT_THAT(DecodeLock(Part(part.name), part.lockByte),
                  ElementsAre(Decoded("LB", "11", "Mode 1"), Decoded("BLB0", "11", "Application Protection Mode 1"),
                              Decoded("BLB1", "11", "Boot Loader Protection Mode 1")));
    } else {  // the ATmega48s and the ATtiny parts have no boot section to protect
      EXPECT_THAT(DecodeLock(Part(part.name), part.lockByte), ElementsAre(Decoded("LB", "11", "Mode 1")));
    }
  }
}

}  // namespace
}  // namespace mkii
