// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/fuses_page.h"

#include "toolwindow/page_steps.h"

namespace mkii {
namespace {

std::string FuseBytesLine(const char* what, const FuseBytes& bytes) {
  return FormatText("%s ... 0x%02x, 0x%02x, 0x%02x ... OK!", what, bytes[kExtendedFuse], bytes[kHighFuse],
                    bytes[kLowFuse]);
}

const OptionGroup* GroupStartingAt(const FuseOptionList& list, int item) {
  for (const OptionGroup& group : list.groups) {
    if (group.first == item) return &group;
  }
  return nullptr;
}

bool Unprogrammed(const FuseBytes& bytes, FuseBitPlace bit) {
  return bit.byte >= 0 && (bytes[static_cast<std::size_t>(bit.byte)] & bit.mask) != 0;
}

}  // namespace

std::string FuseLockoutWarning(const FuseBytes& bytes, const FuseOptionList& options) {
  const bool jtagOff = Unprogrammed(bytes, options.jtagEnable);
  const bool spiOff = Unprogrammed(bytes, options.spiEnable);
  if (!jtagOff && !spiOff) return {};
  const char* what = jtagOff && spiOff ? "JTAG接口 (JTAGEN=1) 和 SPI串行下载 (SPIEN=1)"
                     : jtagOff         ? "JTAG接口 (JTAGEN=1)"
                                       : "SPI串行下载 (SPIEN=1)";
  return FormatText("警告: 这些熔丝位将禁用%s, 写入后可能无法再通过它访问器件。是否继续编程?", what);
}

bool FusesPage::KnowsPart() {
  if (options_ != nullptr) return true;
  screen_.Log().ClearMessages();
  screen_.Log().AppendMessage(UnknownPartLine(part_, "fuses"));
  return false;
}

bool FusesPage::ComputeFuseBytes(FuseBytes& bytes) {
  if (options_ == nullptr) return false;
  const std::span<const FuseOption> options = options_->options;
  const auto setBits = [&](int item, uint32_t bits) {
    bytes[static_cast<std::size_t>(options[static_cast<std::size_t>(item)].byte)] |= static_cast<uint8_t>(bits);
  };
  // Bits no option covers (the extended byte's six high bits on the ATmega128) are written as 1.
  FuseBytes used{};
  for (const FuseOption& option : options)
    used[static_cast<std::size_t>(option.byte)] |= static_cast<uint8_t>(option.mask);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] |= static_cast<uint8_t>(~used[i]);
  for (int item = 0; item < static_cast<int>(options.size()); ++item) {
    const OptionGroup* group = GroupStartingAt(*options_, item);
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
  if (options_ == nullptr) return;
  const std::span<const FuseOption> options = options_->options;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const FuseOption& option = options[i];
    const uint32_t bits = bytes[static_cast<std::size_t>(option.byte)] & option.mask;
    view_.SetItemChecked(static_cast<int>(i), bits == option.value);
  }
}

void FusesPage::EnforceFuseGroups(int item) {
  if (options_ != nullptr) EnforceOneOf(view_, options_->groups, item);
}

std::optional<FuseBytes> FusesPage::ReadFuseBytes() {
  FuseBytes bytes{0xFF, 0xFF, 0xFF};  // a part without an extended byte shows 0xff there
  if (ReadTargetMemory(kMemoryFuses, PartBytes(bytes)) != 0) {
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
  if (!KnowsPart()) return;
  const DeviceOperationScope busy(screen_);
  screen_.Log().ClearMessages();
  screen_.Log().AppendMessage("Start Reading Fuses ...");
  ReadIntoList();
}

void FusesPage::RefreshFuses() {
  if (!KnowsPart()) return;
  const DeviceOperationScope busy(screen_);
  screen_.Log().ClearMessages();
  ReadIntoList();
}

bool FusesPage::ConfirmLockout(const FuseBytes& bytes, bool lockoutWarning) {
  if (!lockoutWarning && !view_.SmartWarningChecked()) return true;
  const std::string warning = FuseLockoutWarning(bytes, *options_);
  return warning.empty() || screen_.AskYesNo(warning);
}

void FusesPage::ProgramFuses(bool lockoutWarning) {
  if (!KnowsPart()) return;
  const DeviceOperationScope busy(screen_);
  FuseBytes bytes{};
  if (!ComputeFuseBytes(bytes) || !ConfirmLockout(bytes, lockoutWarning)) return;
  MessageLog& log = screen_.Log();
  log.ClearMessages();
  log.AppendMessage("Start Programing Fuses ...");
  if (!EnterProgrammingModeLogged(log)) return;
  if (WriteTargetMemory(kMemoryFuses, PartBytes(bytes)) != 0) {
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
  if (!KnowsPart()) return;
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
