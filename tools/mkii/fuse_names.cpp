// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/fuse_names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace mkii::cli {
namespace {

// A single bit: what it does programmed (0) and unprogrammed (1).
constexpr std::array<FieldChoice, 2> Bit(uint8_t mask, std::string_view programmed, std::string_view unprogrammed) {
  return {{{0x00, programmed}, {mask, unprogrammed}}};
}

constexpr auto kOcden = Bit(0x80, "on-chip debugging enabled", "on-chip debugging disabled");
constexpr auto kJtagen = Bit(0x40, "JTAG interface enabled", "JTAG interface disabled");
constexpr auto kSpien = Bit(0x20, "serial programming (SPI) enabled", "serial programming (SPI) disabled");
constexpr auto kCkopt = Bit(0x10, "oscillator option on (rail-to-rail swing, depends on CKSEL)",
                            "oscillator option off (depends on CKSEL)");
constexpr auto kWdtonHigh = Bit(0x10, "watchdog timer always on", "watchdog timer enabled by software");
constexpr auto kEesave = Bit(0x08, "EEPROM preserved through chip erase", "EEPROM erased by chip erase");
constexpr auto kBootrst = Bit(0x01, "reset starts the boot loader section", "reset starts at address $0000");
constexpr auto kM103c = Bit(0x02, "ATmega103 compatibility mode", "ATmega128 mode");
constexpr auto kWdtonExtended = Bit(0x01, "watchdog timer always on", "watchdog timer enabled by software");
constexpr auto kBoden = Bit(0x40, "brown-out detection enabled", "brown-out detection disabled");
constexpr auto kCkdiv8 = Bit(0x80, "system clock divided by 8", "system clock not divided");
constexpr auto kCkout = Bit(0x40, "clock output on the CLKO pin", "no clock output");

constexpr FieldChoice kBodlevelClassic[] = {
    {0x00, "brown-out detection level at VCC = 4.0 V"},
    {0x80, "brown-out detection level at VCC = 2.7 V"},
};

constexpr FieldChoice kBodlevelNewer[] = {
    {0x07, "brown-out detection disabled"},
    {0x06, "brown-out detection level at VCC = 1.8 V"},
    {0x05, "brown-out detection level at VCC = 2.7 V"},
    {0x04, "brown-out detection level at VCC = 4.3 V"},
};

// Boot section sizes in words and their start word addresses, BOOTSZ = 11, 10, 01, 00.
constexpr FieldChoice kBootszAtmega16[] = {
    {0x06, "boot section 128 words, start address $1F80"},
    {0x04, "boot section 256 words, start address $1F00"},
    {0x02, "boot section 512 words, start address $1E00"},
    {0x00, "boot section 1024 words, start address $1C00"},
};
constexpr FieldChoice kBootszAtmega32[] = {
    {0x06, "boot section 256 words, start address $3F00"},
    {0x04, "boot section 512 words, start address $3E00"},
    {0x02, "boot section 1024 words, start address $3C00"},
    {0x00, "boot section 2048 words, start address $3800"},
};
constexpr FieldChoice kBootszAtmega644[] = {
    {0x06, "boot section 512 words, start address $7E00"},
    {0x04, "boot section 1024 words, start address $7C00"},
    {0x02, "boot section 2048 words, start address $7800"},
    {0x00, "boot section 4096 words, start address $7000"},
};
constexpr FieldChoice kBootszAtmega128[] = {
    {0x06, "boot section 512 words, start address $FE00"},
    {0x04, "boot section 1024 words, start address $FC00"},
    {0x02, "boot section 2048 words, start address $F800"},
    {0x00, "boot section 4096 words, start address $F000"},
};
constexpr FieldChoice kBootszAtmega2560[] = {
    {0x06, "boot section 512 words, start address $1FE00"},
    {0x04, "boot section 1024 words, start address $1FC00"},
    {0x02, "boot section 2048 words, start address $1F800"},
    {0x00, "boot section 4096 words, start address $1F000"},
};

// SUT (bits 5..4) and CKSEL (bits 3..0) of the ATmega16, ATmega32 and ATmega128, which
// select the clock source and the start-up time together.
constexpr FieldChoice kClockClassic[] = {
    {0x00, "external clock; start-up time 6 CK + 0 ms"},
    {0x10, "external clock; start-up time 6 CK + 4 ms"},
    {0x20, "external clock; start-up time 6 CK + 64 ms"},
    {0x01, "calibrated internal RC oscillator 1 MHz; start-up time 6 CK + 0 ms"},
    {0x11, "calibrated internal RC oscillator 1 MHz; start-up time 6 CK + 4 ms"},
    {0x21, "calibrated internal RC oscillator 1 MHz; start-up time 6 CK + 64 ms"},
    {0x02, "calibrated internal RC oscillator 2 MHz; start-up time 6 CK + 0 ms"},
    {0x12, "calibrated internal RC oscillator 2 MHz; start-up time 6 CK + 4 ms"},
    {0x22, "calibrated internal RC oscillator 2 MHz; start-up time 6 CK + 64 ms"},
    {0x03, "calibrated internal RC oscillator 4 MHz; start-up time 6 CK + 0 ms"},
    {0x13, "calibrated internal RC oscillator 4 MHz; start-up time 6 CK + 4 ms"},
    {0x23, "calibrated internal RC oscillator 4 MHz; start-up time 6 CK + 64 ms"},
    {0x04, "calibrated internal RC oscillator 8 MHz; start-up time 6 CK + 0 ms"},
    {0x14, "calibrated internal RC oscillator 8 MHz; start-up time 6 CK + 4 ms"},
    {0x24, "calibrated internal RC oscillator 8 MHz; start-up time 6 CK + 64 ms"},
    {0x05, "external RC oscillator up to 0.9 MHz; start-up time 18 CK + 0 ms"},
    {0x15, "external RC oscillator up to 0.9 MHz; start-up time 18 CK + 4 ms"},
    {0x25, "external RC oscillator up to 0.9 MHz; start-up time 18 CK + 64 ms"},
    {0x35, "external RC oscillator up to 0.9 MHz; start-up time 6 CK + 4 ms"},
    {0x06, "external RC oscillator 0.9 to 3.0 MHz; start-up time 18 CK + 0 ms"},
    {0x16, "external RC oscillator 0.9 to 3.0 MHz; start-up time 18 CK + 4 ms"},
    {0x26, "external RC oscillator 0.9 to 3.0 MHz; start-up time 18 CK + 64 ms"},
    {0x36, "external RC oscillator 0.9 to 3.0 MHz; start-up time 6 CK + 4 ms"},
    {0x07, "external RC oscillator 3.0 to 8.0 MHz; start-up time 18 CK + 0 ms"},
    {0x17, "external RC oscillator 3.0 to 8.0 MHz; start-up time 18 CK + 4 ms"},
    {0x27, "external RC oscillator 3.0 to 8.0 MHz; start-up time 18 CK + 64 ms"},
    {0x37, "external RC oscillator 3.0 to 8.0 MHz; start-up time 6 CK + 4 ms"},
    {0x08, "external RC oscillator 8.0 to 12.0 MHz; start-up time 18 CK + 0 ms"},
    {0x18, "external RC oscillator 8.0 to 12.0 MHz; start-up time 18 CK + 4 ms"},
    {0x28, "external RC oscillator 8.0 to 12.0 MHz; start-up time 18 CK + 64 ms"},
    {0x38, "external RC oscillator 8.0 to 12.0 MHz; start-up time 6 CK + 4 ms"},
    {0x09, "external low-frequency crystal; start-up time 1K CK + 4 ms"},
    {0x19, "external low-frequency crystal; start-up time 1K CK + 64 ms"},
    {0x29, "external low-frequency crystal; start-up time 32K CK + 64 ms"},
    {0x0A, "external crystal/resonator, low frequency; start-up time 258 CK + 4 ms"},
    {0x1A, "external crystal/resonator, low frequency; start-up time 258 CK + 64 ms"},
    {0x2A, "external crystal/resonator, low frequency; start-up time 1K CK + 0 ms"},
    {0x3A, "external crystal/resonator, low frequency; start-up time 1K CK + 4 ms"},
    {0x0B, "external crystal/resonator, low frequency; start-up time 1K CK + 64 ms"},
    {0x1B, "external crystal/resonator, low frequency; start-up time 16K CK + 0 ms"},
    {0x2B, "external crystal/resonator, low frequency; start-up time 16K CK + 4 ms"},
    {0x3B, "external crystal/resonator, low frequency; start-up time 16K CK + 64 ms"},
    {0x0C, "external crystal/resonator, medium frequency; start-up time 258 CK + 4 ms"},
    {0x1C, "external crystal/resonator, medium frequency; start-up time 258 CK + 64 ms"},
    {0x2C, "external crystal/resonator, medium frequency; start-up time 1K CK + 0 ms"},
    {0x3C, "external crystal/resonator, medium frequency; start-up time 1K CK + 4 ms"},
    {0x0D, "external crystal/resonator, medium frequency; start-up time 1K CK + 64 ms"},
    {0x1D, "external crystal/resonator, medium frequency; start-up time 16K CK + 0 ms"},
    {0x2D, "external crystal/resonator, medium frequency; start-up time 16K CK + 4 ms"},
    {0x3D, "external crystal/resonator, medium frequency; start-up time 16K CK + 64 ms"},
    {0x0E, "external crystal/resonator, high frequency; start-up time 258 CK + 4 ms"},
    {0x1E, "external crystal/resonator, high frequency; start-up time 258 CK + 64 ms"},
    {0x2E, "external crystal/resonator, high frequency; start-up time 1K CK + 0 ms"},
    {0x3E, "external crystal/resonator, high frequency; start-up time 1K CK + 4 ms"},
    {0x0F, "external crystal/resonator, high frequency; start-up time 1K CK + 64 ms"},
    {0x1F, "external crystal/resonator, high frequency; start-up time 16K CK + 0 ms"},
    {0x2F, "external crystal/resonator, high frequency; start-up time 16K CK + 4 ms"},
    {0x3F, "external crystal/resonator, high frequency; start-up time 16K CK + 64 ms"},
};

// CKSEL of the ATmega644 and ATmega2560; the start-up times (SUT) depend on it.
constexpr FieldChoice kCkselNewer[] = {
    {0x00, "external clock"},
    {0x02, "calibrated internal RC oscillator 8 MHz"},
    {0x03, "internal 128 kHz RC oscillator"},
    {0x04, "low-frequency crystal oscillator (32.768 kHz)"},
    {0x05, "low-frequency crystal oscillator (32.768 kHz)"},
    {0x06, "full-swing crystal oscillator"},
    {0x07, "full-swing crystal oscillator"},
    {0x08, "low-power crystal oscillator 0.4 to 0.9 MHz"},
    {0x09, "low-power crystal oscillator 0.4 to 0.9 MHz"},
    {0x0A, "low-power crystal oscillator 0.9 to 3.0 MHz"},
    {0x0B, "low-power crystal oscillator 0.9 to 3.0 MHz"},
    {0x0C, "low-power crystal oscillator 3.0 to 8.0 MHz"},
    {0x0D, "low-power crystal oscillator 3.0 to 8.0 MHz"},
    {0x0E, "low-power crystal oscillator 8.0 to 16.0 MHz"},
    {0x0F, "low-power crystal oscillator 8.0 to 16.0 MHz"},
};
constexpr FieldChoice kSutNewer[] = {
    {0x00, "start-up time setting 0 (its length depends on CKSEL)"},
    {0x10, "start-up time setting 1 (its length depends on CKSEL)"},
    {0x20, "start-up time setting 2 (its length depends on CKSEL)"},
    {0x30, "start-up time setting 3 (its length depends on CKSEL)"},
};

// The lock byte is laid out alike on every known part.
constexpr FieldChoice kLockMode[] = {
    {0x03, "Mode 1: No memory lock features enabled"},
    {0x02, "Mode 2: Further programming disabled"},
    {0x00, "Mode 3: Further programming and verification disabled"},
};
constexpr FieldChoice kApplicationProtection[] = {
    {0x0C, "Application Protection Mode 1: No lock on SPM and LPM in Application Section"},
    {0x08, "Application Protection Mode 2: SPM prohibited in Application Section"},
    {0x00, "Application Protection Mode 3: LPM and SPM prohibited in Application Section"},
    {0x04, "Application Protection Mode 4: LPM prohibited in Application Section"},
};
constexpr FieldChoice kBootLoaderProtection[] = {
    {0x30, "Boot Loader Protection Mode 1: No lock on SPM and LPM in Boot Loader Section"},
    {0x20, "Boot Loader Protection Mode 2: SPM prohibited in Boot Loader Section"},
    {0x00, "Boot Loader Protection Mode 3: LPM and SPM prohibited in Boot Loader Section"},
    {0x10, "Boot Loader Protection Mode 4: LPM prohibited in Boot Loader Section"},
};
constexpr FuseField kLockFields[] = {
    {"LB", 0, 0x03, kLockMode},
    {"BLB0", 0, 0x0C, kApplicationProtection},
    {"BLB1", 0, 0x30, kBootLoaderProtection},
};

constexpr uint8_t kLow = 0;
constexpr uint8_t kHigh = 1;
constexpr uint8_t kExtended = 2;

constexpr FuseField kAtmega128Fuses[] = {
    {"M103C", kExtended, 0x02, kM103c}, {"WDTON", kExtended, 0x01, kWdtonExtended},
    {"OCDEN", kHigh, 0x80, kOcden},     {"JTAGEN", kHigh, 0x40, kJtagen},
    {"SPIEN", kHigh, 0x20, kSpien},     {"CKOPT", kHigh, 0x10, kCkopt},
    {"EESAVE", kHigh, 0x08, kEesave},   {"BOOTSZ", kHigh, 0x06, kBootszAtmega128},
    {"BOOTRST", kHigh, 0x01, kBootrst}, {"BODLEVEL", kLow, 0x80, kBodlevelClassic},
    {"BODEN", kLow, 0x40, kBoden},      {"SUT/CKSEL", kLow, 0x3F, kClockClassic, 0x0F},
};

// The ATmega16 and ATmega32 (and the ATmega644(P) and ATmega2560) differ only in their boot sections.
constexpr FuseField kAtmega16Fuses[] = {
    {"OCDEN", kHigh, 0x80, kOcden},     {"JTAGEN", kHigh, 0x40, kJtagen},
    {"SPIEN", kHigh, 0x20, kSpien},     {"CKOPT", kHigh, 0x10, kCkopt},
    {"EESAVE", kHigh, 0x08, kEesave},   {"BOOTSZ", kHigh, 0x06, kBootszAtmega16},
    {"BOOTRST", kHigh, 0x01, kBootrst}, {"BODLEVEL", kLow, 0x80, kBodlevelClassic},
    {"BODEN", kLow, 0x40, kBoden},      {"SUT/CKSEL", kLow, 0x3F, kClockClassic, 0x0F},
};
constexpr FuseField kAtmega32Fuses[] = {
    {"OCDEN", kHigh, 0x80, kOcden},     {"JTAGEN", kHigh, 0x40, kJtagen},
    {"SPIEN", kHigh, 0x20, kSpien},     {"CKOPT", kHigh, 0x10, kCkopt},
    {"EESAVE", kHigh, 0x08, kEesave},   {"BOOTSZ", kHigh, 0x06, kBootszAtmega32},
    {"BOOTRST", kHigh, 0x01, kBootrst}, {"BODLEVEL", kLow, 0x80, kBodlevelClassic},
    {"BODEN", kLow, 0x40, kBoden},      {"SUT/CKSEL", kLow, 0x3F, kClockClassic, 0x0F},
};
constexpr FuseField kAtmega644Fuses[] = {
    {"BODLEVEL", kExtended, 0x07, kBodlevelNewer},
    {"OCDEN", kHigh, 0x80, kOcden},
    {"JTAGEN", kHigh, 0x40, kJtagen},
    {"SPIEN", kHigh, 0x20, kSpien},
    {"WDTON", kHigh, 0x10, kWdtonHigh},
    {"EESAVE", kHigh, 0x08, kEesave},
    {"BOOTSZ", kHigh, 0x06, kBootszAtmega644},
    {"BOOTRST", kHigh, 0x01, kBootrst},
    {"CKDIV8", kLow, 0x80, kCkdiv8},
    {"CKOUT", kLow, 0x40, kCkout},
    {"SUT", kLow, 0x30, kSutNewer},
    {"CKSEL", kLow, 0x0F, kCkselNewer},
};
constexpr FuseField kAtmega2560Fuses[] = {
    {"BODLEVEL", kExtended, 0x07, kBodlevelNewer},
    {"OCDEN", kHigh, 0x80, kOcden},
    {"JTAGEN", kHigh, 0x40, kJtagen},
    {"SPIEN", kHigh, 0x20, kSpien},
    {"WDTON", kHigh, 0x10, kWdtonHigh},
    {"EESAVE", kHigh, 0x08, kEesave},
    {"BOOTSZ", kHigh, 0x06, kBootszAtmega2560},
    {"BOOTRST", kHigh, 0x01, kBootrst},
    {"CKDIV8", kLow, 0x80, kCkdiv8},
    {"CKOUT", kLow, 0x40, kCkout},
    {"SUT", kLow, 0x30, kSutNewer},
    {"CKSEL", kLow, 0x0F, kCkselNewer},
};

constexpr PartBits kParts[] = {
    {"ATmega128", kAtmega128Fuses, kLockFields, ClassicClockSource},
    {"ATmega16", kAtmega16Fuses, kLockFields, ClassicClockSource},
    {"ATmega32", kAtmega32Fuses, kLockFields, ClassicClockSource},
    {"ATmega644", kAtmega644Fuses, kLockFields, NewerClockSource},
    {"ATmega644P", kAtmega644Fuses, kLockFields, NewerClockSource},
    {"ATmega2560", kAtmega2560Fuses, kLockFields, NewerClockSource},
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string Binary(uint8_t value, uint8_t mask) {
  std::string bits;
  for (int bit = 7; bit >= 0; --bit) {
    if (mask & (1u << bit)) bits += (value & (1u << bit)) ? '1' : '0';
  }
  return bits;
}

std::string FieldBits(const FuseField& field, uint8_t value) {
  if (field.splitMask == 0) return Binary(value, field.mask);
  const auto leading = static_cast<uint8_t>(field.mask & ~field.splitMask);
  return Binary(value, leading) + "/" + Binary(value, field.splitMask);
}

DecodedField Decode(const FuseField& field, uint8_t byte) {
  const auto value = static_cast<uint8_t>(byte & field.mask);
  DecodedField decoded{std::string(field.name), FieldBits(field, value), "reserved"};
  const auto choice = std::ranges::find(field.choices, value, &FieldChoice::value);
  if (choice != field.choices.end()) decoded.meaning = choice->text;
  return decoded;
}

const FuseField* FieldNamed(const PartBits& part, std::string_view name) {
  const auto field = std::ranges::find(part.fuses, name, &FuseField::name);
  return field == part.fuses.end() ? nullptr : &*field;
}

bool Unprogrammed(const FuseField& field, std::span<const uint8_t> fuses) {
  return field.byte < fuses.size() && (fuses[field.byte] & field.mask) != 0;
}

std::string Hex(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

}  // namespace

const PartBits* FindPartBits(std::string_view part) {
  const auto found =
      std::ranges::find_if(kParts, [&](const PartBits& bits) { return EqualsIgnoringCase(bits.part, part); });
  return found == std::end(kParts) ? nullptr : &*found;
}

std::vector<DecodedField> DecodeFuses(const PartBits& part, std::span<const uint8_t> fuses) {
  std::vector<DecodedField> fields;
  for (const FuseField& field : part.fuses) {
    if (field.byte < fuses.size()) fields.push_back(Decode(field, fuses[field.byte]));
  }
  return fields;
}

std::vector<DecodedField> DecodeLock(const PartBits& part, uint8_t lock) {
  std::vector<DecodedField> fields;
  for (const FuseField& field : part.lock) fields.push_back(Decode(field, lock));
  return fields;
}

std::string_view ClockSourceName(ClockSource source) {
  switch (source) {
    case ClockSource::ExternalClock:
      return "an external clock";
    case ClockSource::CalibratedRc:
      return "the calibrated internal RC oscillator";
    case ClockSource::Rc128kHz:
      return "the internal 128 kHz RC oscillator";
    case ClockSource::ExternalRc:
      return "an external RC oscillator";
    case ClockSource::LowFrequencyCrystal:
      return "an external low-frequency crystal";
    case ClockSource::Crystal:
      return "an external crystal or resonator";
    case ClockSource::Reserved:
      break;
  }
  return "a reserved clock setting";
}

std::vector<std::string> FuseWriteHazards(const PartBits& part, std::span<const uint8_t> current,
                                          std::span<const uint8_t> wanted) {
  std::vector<std::string> hazards;
  if (const FuseField* jtagen = FieldNamed(part, "JTAGEN"); jtagen && Unprogrammed(*jtagen, wanted)) {
    hazards.push_back(
        "JTAGEN would be unprogrammed: the JTAG interface this emulator works through would be "
        "switched off");
  }
  if (const FuseField* spien = FieldNamed(part, "SPIEN"); spien && Unprogrammed(*spien, wanted)) {
    hazards.push_back(
        "SPIEN would be unprogrammed: serial (ISP) programming, the way back should JTAG be lost, "
        "would be disabled");
  }
  if (!current.empty() && !wanted.empty()) {
    const ClockSource now = part.clockSource(current[0]);
    const ClockSource next = part.clockSource(wanted[0]);
    if (next == ClockSource::Reserved || (next != now && !IsInternal(next))) {
      hazards.push_back("the low fuse " + Hex(wanted[0]) + " selects " + std::string(ClockSourceName(next)) +
                        " instead of " + std::string(ClockSourceName(now)) +
                        ": without it on the board the part has no clock, and JTAG cannot reach it");
    }
  }
  return hazards;
}

std::vector<std::string> LockWriteHazards(uint8_t wanted) {
  if (!LockBlocksProgramming(wanted)) return {};
  const bool noVerify = (wanted & 0x03) == 0x00;
  return {std::string("lock mode ") + (noVerify ? "3" : "2") +
          " stops all further programming of flash, EEPROM and fuses" + (noVerify ? " and all verification" : "") +
          " until a chip erase: write the fuses first"};
}

bool LockBlocksProgramming(uint8_t lock) { return (lock & 0x03) != 0x03; }

}  // namespace mkii::cli
