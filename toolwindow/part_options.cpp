// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/part_options.h"

#include <bit>
#include <map>
#include <memory>
#include <mutex>

#include "devices/device_profiles.h"
#include "devices/fuse_bits.h"
#include "toolwindow/page_steps.h"

namespace mkii {
namespace {

constexpr const char* kOtherGroupMessage = "选项必须选择，必须在列表的%d到%d选择";

// The ATmega128 table's texts for the single bits it has; the parts' other bits in its style.
const std::map<std::string_view, const char*>& SingleBitTexts() {
  static const std::map<std::string_view, const char*> texts = {
      {"M103C", "ATmega103 Compatibility Mode [M103C=0]"},
      {"WDTON", "Watchdog Timer always on; [WDTON=0]"},
      {"OCDEN", "On-Chip Debug Enabled; [OCDEN=0]"},
      {"JTAGEN", "JTAG Interface Enabled; [JTAGEN=0]"},
      {"SPIEN", "Serial program downloading (SPI) enabled; [SPIEN=0]"},
      {"CKOPT", "CKOPT fuse (operation dependent of CKSEL fuses); [CKOPT=0]"},
      {"EESAVE", "Preserve EEPROM memory through the Chip Erase cycle; [EESAVE=0]"},
      {"BOOTRST", "Boot Reset vector Enabled (default address=$0000); [BOOTRST=0]"},
      {"BODEN", "Brown-out detection enabled; [BODEN=0]"},
      {"CKDIV8", "Divide clock by 8 internally; [CKDIV8=0]"},
      {"CKOUT", "Clock output on its port pin; [CKOUT=0]"},
      {"RSTDISBL", "Reset Disabled (the reset pin is an I/O pin); [RSTDISBL=0]"},
      {"HWBE", "Hardware Boot Enable (the HWB pin starts the boot loader); [HWBE=0]"},
      {"M161C", "ATmega161 Compatibility Mode; [M161C=0]"},
  };
  return texts;
}

std::string Bits(unsigned value, uint8_t mask) {
  std::string bits;
  for (int bit = std::popcount(mask) - 1; bit >= 0; --bit) bits += (value >> bit) & 1 ? '1' : '0';
  return bits;
}

std::string ClockName(char letter, const DeviceProfile& part) {
  if (part.clockStyle == "m406") {  // CKSEL picks the slow clock; the CPU runs on the fast RC oscillator
    return letter == 'L' ? "Slow clock: 32 kHz Crystal Osc." : "Slow clock: Int. Slow RC Osc.";
  }
  switch (letter) {
    case 'X':
      return "Ext. Clock";
    case 'I':
      return part.clockStyle == "rf" ? "Int. RC Osc." : "Int. RC Osc. 8 MHz";
    case 'K':
      return "Int. 128 kHz RC Osc.";
    case 'R':
      return "Ext. RC Osc.";
    case 'L':
      return "Ext. Low-Freq. Crystal";
    case 'C':
      return "Ext. Crystal/Resonator";
    default:
      return "Clock setting not in the part table";
  }
}

// Builds one part's fuse rows from the part table, in the table's field order.
class FuseRows {
 public:
  explicit FuseRows(const DeviceProfile& part) : part_(part) {
    list_.part = part.name;
    list_.fuseCount = part.FuseCount();
    list_.jtagEnable = Place("JTAGEN");
    list_.spiEnable = Place("SPIEN");
  }

  FuseOptionList Build() && {
    const FuseFieldInfo* sut = FindFuseField(part_, "SUT");
    for (const FuseFieldInfo& field : part_.fuseFields) {
      if (field.name == "SUT") continue;  // with CKSEL
      if (field.name == "BOOTSZ") {
        Group(FuseGroups[0].missingChoiceFormat, [&] { BootRows(field); });
      } else if (field.name == "BODLEVEL") {
        Group(FuseGroups[1].missingChoiceFormat, [&] { BodRows(field); });
      } else if (field.name == "CKSEL") {
        Group(FuseGroups[2].missingChoiceFormat, [&] { ClockRows(field, sut); });
      } else if (std::has_single_bit(field.mask)) {
        SingleBit(field);
      } else {
        Group(kOtherGroupMessage, [&] { ValueRows(field); });
      }
    }
    return std::move(list_);
  }

 private:
  FuseBitPlace Place(std::string_view name) const {
    const FuseFieldInfo* field = FindFuseField(part_, name);
    return field ? FuseBitPlace{field->byte, field->mask} : FuseBitPlace{};
  }

  uint8_t Factory(uint8_t byte) const {
    const uint8_t bytes[] = {part_.lowFuse, part_.highFuse, part_.extendedFuse};
    return bytes[byte];
  }
  bool IsFactory(uint8_t byte, uint8_t mask, uint8_t value) const { return (Factory(byte) & mask) == value; }

  void Row(std::string text, uint8_t mask, uint8_t value, uint8_t byte) {
    list_.options.push_back({list_.texts.emplace_back(std::move(text)).c_str(), mask, value, byte});
  }

  template <typename AddRows>
  void Group(const char* message, AddRows addRows) {
    const int first = static_cast<int>(list_.options.size());
    addRows();
    list_.groups.push_back({first, static_cast<int>(list_.options.size()) - 1, message});
  }

  void SingleBit(const FuseFieldInfo& field) {
    const auto known = SingleBitTexts().find(field.name);
    std::string text = known != SingleBitTexts().end() ? known->second
                       : field.description.empty()
                           ? std::string(field.name) + " programmed; [" + std::string(field.name) + "=0]"
                           : std::string(field.description) + "; [" + std::string(field.name) + "=0]";
    Row(std::move(text), field.mask, 0, field.byte);
  }

  void BootRows(const FuseFieldInfo& field) {
    const uint32_t flashWords = part_.flashSize / 2;
    const auto step = static_cast<uint8_t>(field.mask & -field.mask);
    for (unsigned code = 4; code-- > 0;) {  // 11, 10, 01, 00: the smallest section first
      const uint32_t words = static_cast<uint32_t>(part_.smallestBootWords) << (3 - code);
      const auto value = static_cast<uint8_t>(code * step);
      std::string text = FormatText("Boot Flash section size=%u words Boot start address=$%04X; [BOOTSZ=%s]", words,
                                    flashWords - words, Bits(code, field.mask).c_str());
      if (IsFactory(field.byte, field.mask, value)) text += " ; default value";
      Row(std::move(text), field.mask, value, field.byte);
    }
  }

  void BodRows(const FuseFieldInfo& field) {
    if (part_.bodLevels.empty()) return ValueRows(field);
    const auto step = static_cast<uint8_t>(field.mask & -field.mask);
    for (const FieldChoiceInfo& level : part_.bodLevels) {
      const std::string bits = Bits(level.value / step, field.mask);
      std::string text = level.text == "disabled" ? "Brown-out detection disabled; [BODLEVEL=" + bits + "]"
                                                  : "Brown-out detection level at VCC=" + std::string(level.text) +
                                                        "; [BODLEVEL=" + bits + "]";
      if (IsFactory(field.byte, field.mask, level.value)) text += "; default value";
      Row(std::move(text), field.mask, level.value, field.byte);
    }
  }

  void ValueRows(const FuseFieldInfo& field) {
    const auto step = static_cast<uint8_t>(field.mask & -field.mask);
    for (unsigned code = 1u << std::popcount(field.mask); code-- > 0;) {
      const auto value = static_cast<uint8_t>(code * step);
      std::string text =
          std::string(field.name) + " setting; [" + std::string(field.name) + "=" + Bits(code, field.mask) + "]";
      if (IsFactory(field.byte, field.mask, value)) text += "; default value";
      Row(std::move(text), field.mask, value, field.byte);
    }
  }

  void ClockRows(const FuseFieldInfo& cksel, const FuseFieldInfo* sut) {
    if (part_.clockStyle == "classic") return ClassicClockRows();
    const uint8_t sutMask = sut != nullptr && sut->byte == cksel.byte ? sut->mask : 0;
    const auto mask = static_cast<uint8_t>(cksel.mask | sutMask);
    const auto ckselStep = static_cast<uint8_t>(cksel.mask & -cksel.mask);
    const auto sutStep = static_cast<uint8_t>(sutMask & -sutMask);
    const unsigned sutCount = sutMask != 0 ? 1u << std::popcount(sutMask) : 1;
    for (unsigned code = 0; code < part_.clockSources.size(); ++code) {
      const char letter = part_.clockSources[code];
      if (letter == '-') continue;  // reserved
      for (unsigned setting = 0; setting < sutCount; ++setting) {
        const auto value = static_cast<uint8_t>(code * ckselStep + setting * sutStep);
        // As the ATmega128's rows: the start-up time where the facts know it, no reserved row.
        const std::string_view startUp = cksel.byte == 0 ? StartUpTime(part_, value) : std::string_view();
        if (startUp == "reserved") continue;
        std::string text = ClockName(letter, part_);
        if (!startUp.empty()) text += "; Start-up time: " + std::string(startUp);
        text += "; [CKSEL=" + Bits(code, cksel.mask);
        if (sutMask != 0) text += " SUT=" + Bits(setting, sutMask);
        text += "]";
        if (IsFactory(cksel.byte, mask, value)) text += "; default value";
        Row(std::move(text), mask, value, cksel.byte);
      }
    }
  }

  // The ATmega16/32/64/128 datasheets share one clock table: the ATmega128's rows.
  void ClassicClockRows() {
    const OptionGroup& clock = FuseGroups[2];
    const auto rows =
        FuseOptions().subspan(static_cast<size_t>(clock.first), static_cast<size_t>(clock.last - clock.first + 1));
    list_.options.insert(list_.options.end(), rows.begin(), rows.end());
  }

  const DeviceProfile& part_;
  FuseOptionList list_;
};

FuseOptionList BuildFuseOptions(const DeviceProfile& part) {
  if (&part == FindDeviceProfile("ATmega128")) return Atmega128FuseOptions();
  return FuseRows(part).Build();
}

LockOptionList BuildLockOptions(const DeviceProfile& part) {
  LockOptionList list = Atmega128LockOptions();
  list.part = part.name;
  if (!part.hasBootLockBits) {  // the general lock mode only
    list.options.resize(static_cast<size_t>(LockGroups[0].last + 1));
    list.groups.resize(1);
  }
  return list;
}

// The ATmega128's documented rows and groups.
template <typename List, typename Rows, typename Groups>
List DocumentedList(Rows rows, const Groups& groups) {
  List list;
  list.part = "ATmega128";
  list.options.assign(rows.begin(), rows.end());
  list.groups.assign(groups.begin(), groups.end());
  return list;
}

template <typename List, typename Build>
const List* Cached(std::string_view name, Build build) {
  const DeviceProfile* part = FindDeviceProfile(name);
  if (part == nullptr) return nullptr;
  static std::mutex lock;
  static std::map<const DeviceProfile*, std::unique_ptr<List>> lists;
  const std::scoped_lock guard(lock);
  auto& list = lists[part];
  if (!list) list = std::make_unique<List>(build(*part));
  return list.get();
}

}  // namespace

const FuseOptionList& Atmega128FuseOptions() {
  static const auto list = DocumentedList<FuseOptionList>(FuseOptions(), FuseGroups);
  return list;
}

const LockOptionList& Atmega128LockOptions() {
  static const auto list = DocumentedList<LockOptionList>(LockOptions(), LockGroups);
  return list;
}

const FuseOptionList* FuseOptionsFor(std::string_view part) { return Cached<FuseOptionList>(part, BuildFuseOptions); }

const LockOptionList* LockOptionsFor(std::string_view part) { return Cached<LockOptionList>(part, BuildLockOptions); }

std::string UnknownPartLine(std::string_view part, const char* what) {
  const std::string name = part.empty() ? std::string("no part") : "\"" + std::string(part) + "\"";
  return "The part table does not know " + name + ": its " + what + " are not shown and cannot be programmed.";
}

}  // namespace mkii
