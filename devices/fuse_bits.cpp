// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/fuse_bits.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "devices/isp_hazards.h"

namespace mkii {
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
constexpr auto kM103c = Bit(0x02, "ATmega103 compatibility mode", "native mode (no ATmega103 compatibility)");
// The reset pin's two other lives, and self-programming, on the parts without JTAG.
constexpr auto kRstdisbl =
    Bit(0x80, "reset pin is an I/O pin: no ISP, no debugWIRE", "reset pin is the external reset");
constexpr auto kDwen = Bit(0x40, "debugWIRE enabled: it takes the reset pin", "debugWIRE disabled");
constexpr auto kSelfprgen = Bit(0x01, "self-programming (SPM) enabled", "self-programming (SPM) disabled");
constexpr auto kBoden = Bit(0x40, "brown-out detection enabled", "brown-out detection disabled");
constexpr auto kCkdiv8 = Bit(0x80, "system clock divided by 8", "system clock not divided");
constexpr auto kCkout = Bit(0x40, "clock output on the CLKO pin", "no clock output");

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

// The lock byte's fields in the order the pages show them, with their codings.
struct LockCoding {
  std::string_view name;
  std::span<const FieldChoice> choices;
};
constexpr LockCoding kLockCodings[] = {
    {"LB", kLockMode},
    {"BLB0", kApplicationProtection},
    {"BLB1", kBootLoaderProtection},
};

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

constexpr char kReserved[] = "reserved";

DecodedField Decode(const FuseField& field, uint8_t byte) {
  const auto value = static_cast<uint8_t>(byte & field.mask);
  DecodedField decoded{std::string(field.name), FieldBits(field, value),
                       field.choices.empty() ? "a coding that mkii's part table does not name" : kReserved};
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

// What a CKSEL letter of the part table stands for.
// A single bit's meaning by its datasheet name; the header's comment for the others.
std::array<FieldChoice, 2> SingleBitChoices(const FuseFieldInfo& info, std::deque<std::string>& texts) {
  static const std::map<std::string_view, std::array<FieldChoice, 2>> known = {
      {"OCDEN", kOcden},   {"JTAGEN", kJtagen},       {"SPIEN", kSpien},     {"CKOPT", kCkopt},
      {"EESAVE", kEesave}, {"BOOTRST", kBootrst},     {"BODEN", kBoden},     {"CKDIV8", kCkdiv8},
      {"CKOUT", kCkout},   {"M103C", kM103c},         {"WDTON", kWdtonHigh}, {"RSTDISBL", kRstdisbl},
      {"DWEN", kDwen},     {"SELFPRGEN", kSelfprgen}, {"SPMEN", kSelfprgen},
  };
  if (const auto found = known.find(info.name); found != known.end()) {
    auto choices = found->second;
    choices[1].value = info.mask;
    return choices;
  }
  const std::string what = info.description.empty() ? std::string(info.name) : std::string(info.description);
  const std::string& programmed = texts.emplace_back(what + " (programmed)");
  const std::string& unprogrammed = texts.emplace_back(what + " (unprogrammed)");
  return {{{0x00, programmed}, {info.mask, unprogrammed}}};
}

// The part's fields and their codings, built once from the part table.
struct BuiltPartBits {
  PartBits bits;
  std::vector<FuseField> fuses;
  std::vector<FuseField> lock;
  std::deque<std::vector<FieldChoice>> choices;  // a deque keeps the spans valid
  std::deque<std::string> texts;
};

// The device file's field of these bits; nullptr when it names no values for them.
const NamedFieldInfo* NamedField(std::span<const NamedFieldInfo> fields, uint8_t byte, uint8_t mask) {
  const auto found =
      std::ranges::find_if(fields, [&](const NamedFieldInfo& f) { return f.byte == byte && f.mask == mask; });
  return found == fields.end() ? nullptr : &*found;
}

uint8_t LowestBit(uint8_t mask) { return static_cast<uint8_t>(mask & -mask); }

std::vector<FieldChoice> BootSizeChoices(const DeviceProfile& part, uint8_t mask, std::deque<std::string>& texts) {
  std::vector<FieldChoice> choices;
  const uint32_t flashWords = part.flashSize / 2;
  for (unsigned step = 0; step < 4; ++step) {  // BOOTSZ = 11, 10, 01, 00
    const uint32_t words = static_cast<uint32_t>(part.smallestBootWords) << step;
    char text[96];
    std::snprintf(text, sizeof text, "boot section %u words, start address $%X", words, flashWords - words);
    choices.push_back({static_cast<uint8_t>((3 - step) * LowestBit(mask)), texts.emplace_back(text)});
  }
  return choices;
}

std::vector<FieldChoice> BodChoices(const DeviceProfile& part, std::deque<std::string>& texts) {
  std::vector<FieldChoice> choices;
  for (const FieldChoiceInfo& level : part.bodLevels) {
    const std::string text = level.text == "disabled" ? "brown-out detection disabled"
                             : level.text.ends_with(" V")
                                 ? "brown-out detection level at VCC = " + std::string(level.text)
                                 : std::string(level.text);
    choices.push_back({level.value, texts.emplace_back(text)});
  }
  return choices;
}

// Outside the classic parts the start-up times depend on CKSEL: the settings go by number.
std::vector<FieldChoice> StartUpChoices(uint8_t mask, std::deque<std::string>& texts) {
  std::vector<FieldChoice> choices;
  for (unsigned setting = 0; setting < (1u << std::popcount(mask)); ++setting) {
    const std::string text = "start-up time setting " + std::to_string(setting) + " (its length depends on CKSEL)";
    choices.push_back({static_cast<uint8_t>(setting * LowestBit(mask)), texts.emplace_back(text)});
  }
  return choices;
}

// Start-up time from power-down and the additional delay from reset, by SUT (0..3), from the
// datasheets' "Start-up Times for the ... Clock Selection" tables; nullptr: reserved.
using StartUpTable = std::array<const char*, 4>;
constexpr StartUpTable kRcStartUp = {"6 CK + 14 CK (BOD enabled)", "6 CK + 14 CK + 4.1 ms (fast rising power)",
                                     "6 CK + 14 CK + 65 ms (slowly rising power)", nullptr};
constexpr StartUpTable k128kHzStartUp = {"6 CK + 14 CK (BOD enabled)", "6 CK + 14 CK + 4 ms (fast rising power)",
                                         "6 CK + 14 CK + 64 ms (slowly rising power)", nullptr};
// The crystal oscillator's by CKSEL0 (0: ceramic resonator settings, 1: crystal settings).
constexpr std::array<StartUpTable, 2> kCrystalStartUp = {{
    {"258 CK + 14 CK + 4.1 ms (ceramic resonator, fast rising power)",
     "258 CK + 14 CK + 65 ms (ceramic resonator, slowly rising power)",
     "1K CK + 14 CK (ceramic resonator, BOD enabled)", "1K CK + 14 CK + 4.1 ms (ceramic resonator, fast rising power)"},
    {"1K CK + 14 CK + 65 ms (ceramic resonator, slowly rising power)", "16K CK + 14 CK (crystal, BOD enabled)",
     "16K CK + 14 CK + 4.1 ms (crystal, fast rising power)", "16K CK + 14 CK + 65 ms (crystal, slowly rising power)"},
}};
// The low-frequency crystal's: the newer parts (ATmega164P, 640 and 1284P families) choose
// 1K CK or 32K CK with CKSEL0; the LCD, CAN and ATmega162 parts with SUT alone.
constexpr std::array<StartUpTable, 2> kLowFrequencyStartUp = {{
    {"1K CK + 14 CK (BOD enabled)", "1K CK + 14 CK + 4.1 ms (fast rising power)",
     "1K CK + 14 CK + 65 ms (slowly rising power)", nullptr},
    {"32K CK + 14 CK (BOD enabled)", "32K CK + 14 CK + 4.1 ms (fast rising power)",
     "32K CK + 14 CK + 65 ms (slowly rising power)", nullptr},
}};
constexpr StartUpTable kOlderLowFrequencyStartUp = {"1K CK + 4.1 ms (fast rising power or BOD enabled)",
                                                    "1K CK + 65 ms (slowly rising power)",
                                                    "32K CK + 65 ms (stable frequency at start-up)", nullptr};

std::string MegaHertz(unsigned khz) {
  char text[16];
  std::snprintf(text, sizeof text, khz % 1000 ? "%.1f MHz" : "%.0f MHz", khz / 1000.0);
  return text;
}

std::vector<FieldChoice> ClockChoices(const DeviceProfile& part, uint8_t mask, std::deque<std::string>& texts) {
  std::vector<FieldChoice> choices;
  for (size_t value = 0; value < part.clockSources.size(); ++value) {
    const ClockSource source = ClockSourceOfLetter(part.clockSources[value]);
    if (source == ClockSource::Reserved) continue;
    std::string text(source == ClockSource::Unknown
                         ? "a clock setting that mkii's table does not name"
                         : ClockSourceName(source).substr(ClockSourceName(source).find(' ') + 1));
    if (part.clockStyle == "m406") {  // the CPU runs on the fast RC oscillator whatever CKSEL says
      text = (source == ClockSource::LowFrequencyCrystal ? "32 kHz crystal oscillator"
                                                         : "calibrated internal RC oscillator") +
             std::string(" as the slow clock (the CPU runs on the calibrated fast RC oscillator)");
    } else if (source == ClockSource::CalibratedRc && part.clockStyle != "rf") {
      text += " " + MegaHertz(value < part.rcKhz.size() && part.rcKhz[value] ? part.rcKhz[value] : 8000);
    }
    choices.push_back({static_cast<uint8_t>(value * LowestBit(mask)), texts.emplace_back(text)});
  }
  return choices;
}

std::unique_ptr<BuiltPartBits> BuildPartBits(const DeviceProfile& part) {
  auto built = std::make_unique<BuiltPartBits>();
  const bool classicClock = part.clockStyle == "classic";
  const auto add = [&](std::string_view name, const FuseFieldInfo& info, std::vector<FieldChoice> choices, uint8_t mask,
                       uint8_t splitMask = 0) {
    // The device file names every value the part knows: one it does not name is reserved, and
    // a field the table has no coding for takes the device file's names.
    if (const NamedFieldInfo* named = NamedField(part.namedFuseFields, info.byte, mask)) {
      if (choices.empty()) {
        for (const FieldChoiceInfo& value : named->values) choices.push_back({value.value, value.text});
      }
      std::erase_if(choices, [&](const FieldChoice& choice) { return !FieldValueNamed(*named, choice.value); });
    }
    const auto& stored = built->choices.emplace_back(std::move(choices));
    built->fuses.push_back({name, info.byte, mask, stored, splitMask});
  };
  for (const FuseFieldInfo& info : part.fuseFields) {
    const std::string_view name = info.name;
    if (name == "BOOTSZ") {
      add(name, info, BootSizeChoices(part, info.mask, built->texts), info.mask);
    } else if (name == "BODLEVEL") {
      add(name, info, BodChoices(part, built->texts), info.mask);
    } else if (name == "SUT" && classicClock) {
      continue;  // shown with CKSEL, as the datasheet's table does
    } else if (name == "CKSEL" && classicClock) {
      add("SUT/CKSEL", info, {std::begin(kClockClassic), std::end(kClockClassic)}, 0x3F, info.mask);
    } else if (name == "SUT") {
      add(name, info, StartUpChoices(info.mask, built->texts), info.mask);
    } else if (name == "CKSEL") {
      add(name, info, ClockChoices(part, info.mask, built->texts), info.mask);
    } else if (std::has_single_bit(info.mask)) {
      const auto pair = SingleBitChoices(info, built->texts);
      add(name, info, {pair.begin(), pair.end()}, info.mask);
    } else {
      add(name, info, {}, info.mask);  // a field the table gives no coding for
    }
  }
  for (const LockCoding& coding : kLockCodings) {
    if (const FuseFieldInfo* info = FindLockField(part, coding.name)) {
      std::vector<FieldChoice> choices(coding.choices.begin(), coding.choices.end());
      if (const NamedFieldInfo* named = NamedField(part.namedLockFields, info->byte, info->mask)) {
        std::erase_if(choices, [&](const FieldChoice& choice) { return !FieldValueNamed(*named, choice.value); });
      }
      built->lock.push_back({coding.name, info->byte, info->mask, built->choices.emplace_back(std::move(choices))});
    }
  }
  built->bits = {part.name, built->fuses, built->lock, part.clockSources, part.fuseFields};
  return built;
}

// The low fuse's CKSEL value; the whole byte where the part has no CKSEL there.
unsigned ClockSetting(const PartBits& part, uint8_t lowFuse) {
  const auto cksel = std::ranges::find(part.table, std::string_view("CKSEL"), &FuseFieldInfo::name);
  if (cksel == part.table.end() || cksel->byte != 0) return lowFuse + 0x100u;
  return static_cast<unsigned>((lowFuse & cksel->mask) / LowestBit(cksel->mask));
}

}  // namespace

std::string_view StartUpTime(const DeviceProfile& part, uint8_t lowFuse) {
  const FuseFieldInfo* cksel = FindFuseField(part, "CKSEL");
  const FuseFieldInfo* sut = FindFuseField(part, "SUT");
  if (cksel == nullptr || sut == nullptr || cksel->byte != 0 || sut->byte != 0 || std::popcount(sut->mask) != 2 ||
      part.clockStyle == "classic" || part.clockStyle == "m406") {
    return {};
  }
  const unsigned setting = (lowFuse & sut->mask) / (sut->mask & -sut->mask);
  const unsigned ckselValue = (lowFuse & cksel->mask) / (cksel->mask & -cksel->mask);
  const bool older = part.clockStyle == "lcd" || part.clockStyle == "can" || part.clockStyle == "m162";
  const StartUpTable* table = nullptr;
  switch (ClockSourceOf(part, lowFuse)) {
    case ClockSource::ExternalClock:
    case ClockSource::CalibratedRc:
      table = &kRcStartUp;
      break;
    case ClockSource::Rc128kHz:
      table = &k128kHzStartUp;
      break;
    case ClockSource::Crystal:
      table = &kCrystalStartUp[ckselValue & 1];
      break;
    case ClockSource::LowFrequencyCrystal:
      table = older ? &kOlderLowFrequencyStartUp : &kLowFrequencyStartUp[ckselValue & 1];
      break;
    default:
      return {};
  }
  const char* text = (*table)[setting];
  return text ? std::string_view(text) : std::string_view("reserved");
}

const PartBits* FindPartBits(std::string_view part) {
  const DeviceProfile* profile = FindDeviceProfile(part);
  if (profile == nullptr) return nullptr;
  static std::mutex lock;
  static std::map<const DeviceProfile*, std::unique_ptr<BuiltPartBits>> built;
  const std::scoped_lock guard(lock);
  auto& entry = built[profile];
  if (!entry) entry = BuildPartBits(*profile);
  return &entry->bits;
}

ClockSource ClockSourceOf(const PartBits& part, uint8_t lowFuse) {
  const DeviceProfile* profile = FindDeviceProfile(part.part);
  return profile ? mkii::ClockSourceOf(*profile, lowFuse) : ClockSource::Unknown;
}

std::vector<DecodedField> DecodeFuses(const PartBits& part, std::span<const uint8_t> fuses) {
  const DeviceProfile* profile = FindDeviceProfile(part.part);
  std::vector<DecodedField> fields;
  for (const FuseField& field : part.fuses) {
    if (field.byte >= fuses.size()) continue;
    DecodedField decoded = Decode(field, fuses[field.byte]);
    // The newer parts' start-up times depend on the clock source as well.
    if (field.name == "SUT" && profile != nullptr && !fuses.empty()) {
      if (const std::string_view time = StartUpTime(*profile, fuses[0]); !time.empty()) {
        decoded.meaning = time == kReserved ? std::string(time) : "start-up time " + std::string(time);
      }
    }
    fields.push_back(std::move(decoded));
  }
  return fields;
}

std::vector<DecodedField> DecodeLock(const PartBits& part, uint8_t lock) {
  std::vector<DecodedField> fields;
  for (const FuseField& field : part.lock) fields.push_back(Decode(field, lock));
  return fields;
}

const NamedFieldInfo* ReservedFuseValue(const PartBits& part, std::span<const uint8_t> fuses) {
  const DeviceProfile* profile = FindDeviceProfile(part.part);
  return profile ? UnnamedFuseValue(*profile, fuses) : nullptr;
}

const NamedFieldInfo* ReservedLockValue(const PartBits& part, uint8_t lock) {
  const DeviceProfile* profile = FindDeviceProfile(part.part);
  return profile ? UnnamedLockValue(*profile, lock) : nullptr;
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
    case ClockSource::Unknown:
      return "a clock setting that mkii's table does not name";
    case ClockSource::Reserved:
      break;
  }
  return "a reserved clock setting";
}

std::vector<std::string> ReservedValueHazards(const PartBits& part, std::span<const uint8_t> wanted) {
  static constexpr const char* kByteNames[] = {"low", "high", "extended"};
  std::vector<std::string> hazards;
  std::array<uint8_t, 3> used{};
  for (const FuseField& field : part.fuses) {
    if (field.byte < used.size()) used[field.byte] = static_cast<uint8_t>(used[field.byte] | field.mask);
  }
  for (size_t byte = 0; byte < std::min(wanted.size(), used.size()); ++byte) {
    if (const auto cleared = static_cast<uint8_t>(~used[byte] & ~wanted[byte]); cleared != 0) {
      hazards.push_back(std::string("the bits ") + Hex(cleared) + " of the " + kByteNames[byte] + " fuse " +
                        Hex(wanted[byte]) +
                        " belong to no fuse and would be written 0, a value the part's "
                        "documents do not name (they read as 1)");
    }
  }
  const bool clockReserved = !wanted.empty() && ClockSourceOf(part, wanted[0]) == ClockSource::Reserved;
  for (const DecodedField& field : DecodeFuses(part, wanted)) {
    // A reserved clock source is the clock check's to name.
    if (field.meaning != kReserved || (clockReserved && field.name.find("CKSEL") != std::string::npos)) continue;
    hazards.push_back(field.name + " " + field.bits + " is reserved: the part's documents do not name that value");
  }
  return hazards;
}

namespace {

std::string Described(const std::vector<DecodedField>& fields) {
  std::string text;
  for (const DecodedField& field : fields) {
    text += (text.empty() ? "" : ", ") + field.name + " " + field.bits + " (" + field.meaning + ")";
  }
  return text;
}

}  // namespace

std::string DescribeFuseByte(const PartBits& part, std::span<const uint8_t> fuses, uint8_t byte) {
  std::vector<DecodedField> fields;
  for (const FuseField& field : part.fuses) {
    if (field.byte == byte && byte < fuses.size()) fields.push_back(Decode(field, fuses[byte]));
  }
  return Described(fields);
}

std::string DescribeLockByte(const PartBits& part, uint8_t lock) { return Described(DecodeLock(part, lock)); }

std::vector<std::string> ClockHazards(const PartBits& part, std::span<const uint8_t> current,
                                      std::span<const uint8_t> wanted, std::string_view interfaceName,
                                      const std::optional<BoardClock>& board) {
  if (current.empty() || wanted.empty()) return {};
  const bool changed = ClockSetting(part, current[0]) != ClockSetting(part, wanted[0]);
  const ClockSource now = ClockSourceOf(part, current[0]);
  const ClockSource next = ClockSourceOf(part, wanted[0]);
  // A reserved setting is never safe to write, even the one in use; one the table cannot
  // name is flagged when it changes.
  const bool unsure = next == ClockSource::Reserved || (changed && next == ClockSource::Unknown);
  if (!unsure && !(changed && next != now && !IsInternal(next))) return {};
  std::string hazard = "the low fuse " + Hex(wanted[0]) + " selects " + std::string(ClockSourceName(next)) +
                       " instead of " + std::string(ClockSourceName(now)) +
                       ": without it on the board the part has no clock, and " + std::string(interfaceName) +
                       " cannot reach it";
  // Only the user knows the board's crystal or clock: named, it lets a setting through that it runs.
  if (board && !unsure && BoardClockVouchesFor(next)) {
    const DeviceProfile* profile = FindDeviceProfile(part.part);
    const auto mismatch =
        profile ? BoardClockMismatch(*profile, wanted, *board) : std::optional<std::string>("the part is not known");
    if (!mismatch) return {};
    hazard += " (" + *mismatch + ")";
  }
  return {hazard};
}

bool BoardClockConcerns(const PartBits& part, std::span<const uint8_t> current, std::span<const uint8_t> wanted) {
  return !wanted.empty() && BoardClockVouchesFor(ClockSourceOf(part, wanted[0])) &&
         !ClockHazards(part, current, wanted, {}).empty();
}

std::vector<std::string> FuseWriteHazards(const PartBits& part, std::span<const uint8_t> current,
                                          std::span<const uint8_t> wanted, ProgrammingInterface via,
                                          const std::optional<BoardClock>& board) {
  std::vector<std::string> hazards;
  if (const FuseField* jtagen = FieldNamed(part, "JTAGEN"); jtagen && Unprogrammed(*jtagen, wanted)) {
    hazards.push_back(
        "JTAGEN would be unprogrammed: the JTAG interface this emulator works through would be "
        "switched off");
  }
  if (via == ProgrammingInterface::Isp) {
    const auto isp = IspFuseWriteHazards(part, current, wanted, board);
    hazards.insert(hazards.end(), isp.begin(), isp.end());
    const auto reserved = ReservedValueHazards(part, wanted);
    hazards.insert(hazards.end(), reserved.begin(), reserved.end());
    return hazards;
  }
  if (const FuseField* spien = FieldNamed(part, "SPIEN"); spien && Unprogrammed(*spien, wanted)) {
    hazards.push_back(
        "SPIEN would be unprogrammed: serial (ISP) programming, the way back should JTAG be lost, "
        "would be disabled");
  }
  const auto clock = ClockHazards(part, current, wanted, "JTAG", board);
  hazards.insert(hazards.end(), clock.begin(), clock.end());
  const auto resetPin = ResetPinHazards(part, wanted);
  hazards.insert(hazards.end(), resetPin.begin(), resetPin.end());
  const auto reserved = ReservedValueHazards(part, wanted);
  hazards.insert(hazards.end(), reserved.begin(), reserved.end());
  return hazards;
}

std::string LockModeNote(const DeviceProfile& part, uint8_t wanted) {
  if (!LockBlocksProgramming(part, wanted)) return {};
  const bool noVerify = LockBlocksVerification(part, wanted);
  return std::string("lock mode ") + (noVerify ? "3" : "2") +
         " stops all further programming of flash, EEPROM and fuses" + (noVerify ? " and all verification" : "") +
         " until a chip erase (mkii erase)";
}

std::vector<std::string> LockWriteHazards(const DeviceProfile& part, uint8_t wanted, std::span<const uint8_t> fuses) {
  if (!LockBlocksProgramming(part, wanted) || !part.Has(kInterfaceDebugWire)) return {};
  // ATmega328P datasheet, "debugWIRE On-chip Debug System", physical interface: the debugWIRE
  // system is active when DWEN is programmed and the lock bits are unprogrammed. Unknown
  // fuses are taken as DWEN programmed, the more dangerous case.
  const PartBits* bits = FindPartBits(part.name);
  const FuseField* dwen = bits ? FieldNamed(*bits, "DWEN") : nullptr;
  if (dwen != nullptr && dwen->byte < fuses.size() && Unprogrammed(*dwen, fuses)) return {};
  return {LockModeNote(part, wanted) +
          ", and with DWEN programmed it switches debugWIRE off while debugWIRE holds the reset pin that ISP needs: "
          "unprogram DWEN first (monitor debugwire disable)"};
}

// A part whose table lacks LB is taken as locked: the more careful reading.
bool LockBlocksProgramming(const DeviceProfile& part, uint8_t lock) {
  const FuseFieldInfo* lb = FindLockField(part, "LB");
  return lb == nullptr || (lock & lb->mask) != lb->mask;
}

bool LockBlocksVerification(const DeviceProfile& part, uint8_t lock) {
  const FuseFieldInfo* lb = FindLockField(part, "LB");
  return lb == nullptr || (lock & lb->mask) == 0;
}

}  // namespace mkii
