// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/lock_bits_page.h"

#include <array>

#include "toolwindow/page_steps.h"

namespace mkii {

std::string LockLockoutWarning(uint8_t lock) {
  if ((lock & kGeneralLockMask) == kGeneralLockMask) return {};
  return "警告: 所选存储器保护模式将禁止再次编程, 只有芯片擦除才能解除。是否继续编程?";
}

bool LockBitsPage::KnowsPart() {
  if (options_ != nullptr) return true;
  screen_.Log().ClearMessages();
  screen_.Log().AppendMessage(UnknownPartLine(part_, "lock bits"));
  return false;
}

bool LockBitsPage::ComputeLockByte(uint8_t& lock) {
  if (options_ == nullptr) return false;
  const std::span<const LockOption> options = options_->options;
  // Bits no option covers (7..6, and 5..2 on a part without boot lock bits) are written as 1.
  uint8_t used = 0;
  for (const LockOption& option : options) used = static_cast<uint8_t>(used | option.mask);
  lock |= static_cast<uint8_t>(~used);
  for (const OptionGroup& group : options_->groups) {
    const auto chosen = LowestCheckedItem(view_, group);
    if (!chosen) {
      screen_.ShowMessage(MissingChoiceMessage(group));
      view_.SetItemChecked(group.last, true);
      return false;
    }
    lock |= static_cast<uint8_t>(options[static_cast<std::size_t>(*chosen)].value);
  }
  return true;
}

void LockBitsPage::ShowLockByte(uint8_t lock) {
  if (options_ == nullptr) return;
  const std::span<const LockOption> options = options_->options;
  for (std::size_t i = 0; i < options.size(); ++i) {
    view_.SetItemChecked(static_cast<int>(i), (lock & options[i].mask) == options[i].value);
  }
}

void LockBitsPage::EnforceLockGroups(int item) {
  if (options_ != nullptr) EnforceOneOf(view_, options_->groups, item);
}

std::optional<uint8_t> LockBitsPage::ReadLockByte(const char* what) {
  std::array<uint8_t, 1> lock{};
  if (ReadTargetMemory(kMemoryLockBits, lock) != 0) {
    screen_.Log().AppendMessage(FormatText("%s ... Failed!", what));
    return std::nullopt;
  }
  screen_.Log().AppendMessage(FormatText("%s ... 0x%02x ... OK!", what, lock[0]));
  return lock[0];
}

void LockBitsPage::AppendVerification(uint8_t read, uint8_t expected) {
  screen_.Log().AppendMessage(read == expected ? "Lock bits verification... OK!"
                                               : "WARNING: Lock bits verification...  FAILED!");
}

void LockBitsPage::ReadIntoList() {
  if (!EnterProgrammingModeLogged(screen_.Log())) return;
  if (const auto lock = ReadLockByte("Reading lock bits")) ShowLockByte(*lock);
  LeaveProgrammingModeLogged(screen_.Log());
}

void LockBitsPage::ReadLockBits() {
  if (!KnowsPart()) return;
  const DeviceOperationScope busy(screen_);
  screen_.Log().ClearMessages();
  screen_.Log().AppendMessage("Start Reading Lock Bits ...");
  ReadIntoList();
}

void LockBitsPage::RefreshLockBits() {
  if (!KnowsPart()) return;
  const DeviceOperationScope busy(screen_);
  screen_.Log().ClearMessages();
  ReadIntoList();
}

bool LockBitsPage::ConfirmLockout(uint8_t lock, bool lockoutWarning) {
  if (!lockoutWarning && !view_.SmartWarningChecked()) return true;
  const std::string warning = LockLockoutWarning(lock);
  return warning.empty() || screen_.AskYesNo(warning);
}

void LockBitsPage::ProgramLockBits(bool lockoutWarning) {
  if (!KnowsPart()) return;
  const DeviceOperationScope busy(screen_);
  MessageLog& log = screen_.Log();
  log.ClearMessages();
  uint8_t lock = 0;
  if (!ComputeLockByte(lock) || !ConfirmLockout(lock, lockoutWarning)) return;
  log.AppendMessage("Start Programming Lock Bits ...");
  if (!EnterProgrammingModeLogged(log)) return;
  const std::array<uint8_t, 1> unprogrammed{0xFF};
  WriteTargetMemory(kMemoryLockBits, unprogrammed);  // its outcome is not reported
  if (WriteTargetMemory(kMemoryLockBits, std::array<uint8_t, 1>{lock}) != 0) {
    log.AppendMessage("Writing Lock bits ... Failed!");
  } else {
    log.AppendMessage(FormatText("Writing Lock Bits ... 0x%02x... OK!", lock));
    if (view_.AutoVerifyChecked()) {
      if (const auto read = ReadLockByte("Reading Lock Bits")) AppendVerification(*read, lock);
    }
  }
  LeaveProgrammingModeLogged(log);
}

void LockBitsPage::VerifyLockBits() {
  if (!KnowsPart()) return;
  const DeviceOperationScope busy(screen_);
  MessageLog& log = screen_.Log();
  log.ClearMessages();
  uint8_t lock = 0;
  if (!ComputeLockByte(lock)) return;
  log.AppendMessage("Start Verifing Lock Bits ...");
  if (!EnterProgrammingModeLogged(log)) return;
  if (const auto read = ReadLockByte("Reading lock bits")) AppendVerification(*read, lock);
  LeaveProgrammingModeLogged(log);
}

}  // namespace mkii
