// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/fuses_page.h"

#include "toolwindow/page_steps.h"

namespace mkii {
namespace {

constexpr uint8_t kExtendedUnusedBits = 0xFC;  // no option: always written as 1

std::string FuseBytesLine(const char* what, const FuseBytes& bytes) {
  return FormatText("%s ... 0x%02x, 0x%02x, 0x%02x ... OK!", what, bytes[kExtendedFuse], bytes[kHighFuse],
                    bytes[kLowFuse]);
}

const OptionGroup* GroupStartingAt(int item) {
  for (const OptionGroup& group : FuseGroups) {
    if (group.first == item) return &group;
  }
  return nullptr;
}

}  // namespace

std::string FuseLockoutWarning(const FuseBytes& bytes) {
  const bool jtagOff = (bytes[kHighFuse] & kJtagEnableBit) != 0;
  const bool spiOff = (bytes[kHighFuse] & kSpiEnableBit) != 0;
  if (!jtagOff && !spiOff) return {};
  const char* what = jtagOff && spiOff ? "JTAG接口 (JTAGEN=1) 和 SPI串行下载 (SPIEN=1)"
                     : jtagOff         ? "JTAG接口 (JTAGEN=1)"
                                       : "SPI串行下载 (SPIEN=1)";
  return FormatText("警告: 这些熔丝位将禁用%s, 写入后可能无法再通过它访问器件。是否继续编程?", what);
}

bool FusesPage::ComputeFuseBytes(FuseBytes& bytes) {
  const auto options = FuseOptions();
  const auto setBits = [&](int item, uint32_t bits) {
    bytes[static_cast<std::size_t>(options[static_cast<std::size_t>(item)].byte)] |= static_cast<uint8_t>(bits);
  };
  bytes[kExtendedFuse] |= kExtendedUnusedBits;
  for (int item = 0; item < static_cast<int>(options.size()); ++item) {
    const OptionGroup* group = GroupStartingAt(item);
    if (group == nullptr) {  // a single option: checked means programmed (0)
      const FuseOption& option = options[static_cast<std::size_t>(item)];
      setBits(item, view_.IsItemChecked(item) ? option.value : option.mask);
      continue;
    }
    const auto chosen = LowestCheckedItem(view_, *group);
    if (!chosen) {
      screen_.ShowMessage(MissingChoiceMessage(*group));
      view_.SetItemChecked(group->last, true);
      return false;
    }
    setBits(*chosen, options[static_cast<std::size_t>(*chosen)].value);
    item = group->last;
  }
  return true;
}

void FusesPage::ShowFuseBytes(const FuseBytes& bytes) {
  const auto options = FuseOptions();
  for (std::size_t i = 0; i < options.size(); ++i) {
    const FuseOption& option = options[i];
    const uint32_t bits = bytes[static_cast<std::size_t>(option.byte)] & option.mask;
    view_.SetItemChecked(static_cast<int>(i), bits == option.value);
  }
}

void FusesPage::EnforceFuseGroups(int item) { EnforceOneOf(view_, FuseGroups, item); }

std::optional<FuseBytes> FusesPage::ReadFuseBytes() {
  FuseBytes bytes{};
  if (ReadTargetMemory(kMemoryFuses, bytes) != 0) {
    screen_.Log().AppendMessage("Reading fuses ... Failed!");
    return std::nullopt;
  }
  screen_.Log().AppendMessage(FuseBytesLine("Reading fuses", bytes));
  return bytes;
}

void FusesPage::AppendVerification(const FuseBytes& read, const FuseBytes& expected) {
  screen_.Log().AppendMessage(read == expected ? "Fuse bits verification... OK!"
                                               : "WARNING: Fuse bits verification...  FAILED!");
}

void FusesPage::ReadIntoList() {
  if (!EnterProgrammingModeLogged(screen_.Log())) return;
  if (const auto bytes = ReadFuseBytes()) ShowFuseBytes(*bytes);
  LeaveProgrammingModeLogged(screen_.Log());
}

void FusesPage::ReadFuses() {
  const DeviceOperationScope busy(screen_);
  screen_.Log().ClearMessages();
  screen_.Log().AppendMessage("Start Reading Fuses ...");
  ReadIntoList();
}

void FusesPage::RefreshFuses() {
  const DeviceOperationScope busy(screen_);
  screen_.Log().ClearMessages();
  ReadIntoList();
}

bool FusesPage::ConfirmLockout(const FuseBytes& bytes, bool lockoutWarning) {
  if (!lockoutWarning && !view_.SmartWarningChecked()) return true;
  const std::string warning = FuseLockoutWarning(bytes);
  return warning.empty() || screen_.AskYesNo(warning);
}

void FusesPage::ProgramFuses(bool lockoutWarning) {
  const DeviceOperationScope busy(screen_);
  FuseBytes bytes{};
  if (!ComputeFuseBytes(bytes) || !ConfirmLockout(bytes, lockoutWarning)) return;
  MessageLog& log = screen_.Log();
  log.ClearMessages();
  log.AppendMessage("Start Programing Fuses ...");
  if (!EnterProgrammingModeLogged(log)) return;
  if (WriteTargetMemory(kMemoryFuses, bytes) != 0) {
    log.AppendMessage("Writing fuses ... Failed!");
  } else {
    log.AppendMessage(FuseBytesLine("Writing fuses", bytes));
    if (view_.AutoVerifyChecked()) {
      if (const auto read = ReadFuseBytes()) AppendVerification(*read, bytes);
    }
  }
  LeaveProgrammingModeLogged(log);
}

void FusesPage::VerifyFuses() {
  const DeviceOperationScope busy(screen_);
  FuseBytes bytes{};
  if (!ComputeFuseBytes(bytes)) return;
  MessageLog& log = screen_.Log();
  log.ClearMessages();
  log.AppendMessage("Start Verifing Fuses ...");
  if (!EnterProgrammingModeLogged(log)) return;
  if (const auto read = ReadFuseBytes()) {
    log.AppendMessage(FuseBytesLine("UI fuses", bytes));
    AppendVerification(*read, bytes);
  }
  LeaveProgrammingModeLogged(log);
}

}  // namespace mkii
