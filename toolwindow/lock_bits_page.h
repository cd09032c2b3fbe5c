// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The LockBits page's operations: read the lock byte into the option list, program or
// verify the byte that the list's checks stand for. Like the Fuses page's operations, each
// disables the device operations of every page while it runs.

#include <cstdint>
#include <optional>
#include <string>

#include "toolwindow/lock_table.h"
#include "toolwindow/option_list.h"
#include "toolwindow/part_options.h"
#include "toolwindow/screen.h"

namespace mkii {

class LockBitsPage {
 public:
  // options: the rows of the connected part, nullptr for a part the part table does not know
  // (named by part): then every operation only logs that it cannot run.
  LockBitsPage(Screen& screen, OptionListView& view, const LockOptionList* options, std::string part)
      : screen_(screen), view_(view), options_(options), part_(std::move(part)) {}

  const LockOptionList* Options() const { return options_; }

  void ReadLockBits();
  // With lockoutWarning (or the page's "Smart Warning" box) checked, a mode that forbids
  // further programming is only written after the user agreed.
  void ProgramLockBits(bool lockoutWarning = false);
  void VerifyLockBits();
  // The read that selecting the page runs: the same steps without the start line.
  void RefreshLockBits();

  // lock must be 0 on entry. False (after a message box that names the first group without
  // a choice, whose last item is then checked) when a group has no checked item.
  bool ComputeLockByte(uint8_t& lock);
  void ShowLockByte(uint8_t lock);
  // The list's click notification; item is -1 when the click hit no item.
  void EnforceLockGroups(int item);

 private:
  void ReadIntoList();
  // Reads the byte and appends "<what> ... 0x%02x ... OK!" or "<what> ... Failed!".
  std::optional<uint8_t> ReadLockByte(const char* what);
  void AppendVerification(uint8_t read, uint8_t expected);
  bool ConfirmLockout(uint8_t lock, bool lockoutWarning);
  bool KnowsPart();

  Screen& screen_;
  OptionListView& view_;
  const LockOptionList* options_;
  std::string part_;
};

// The warning before writing a lock byte that forbids further programming; empty otherwise.
std::string LockLockoutWarning(uint8_t lock);

}  // namespace mkii
