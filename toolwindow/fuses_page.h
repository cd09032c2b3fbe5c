// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The Fuses page's operations: read the three fuse bytes into the option list, program or
// verify the bytes that the list's checks stand for. Every step is a line in the message
// log; a group without a choice is a message box before anything else happens. While an
// operation runs, the device operations of every page are disabled: the first command may
// wait for the emulator to attach, and the window's events go on meanwhile.

#include <optional>
#include <span>
#include <string>

#include "toolwindow/fuse_table.h"
#include "toolwindow/option_list.h"
#include "toolwindow/part_options.h"
#include "toolwindow/screen.h"

namespace mkii {

class FusesPage {
 public:
  // options: the rows of the connected part, nullptr for a part the part table does not know
  // (named by part): then every operation only logs that it cannot run.
  FusesPage(Screen& screen, OptionListView& view, const FuseOptionList* options, std::string part)
      : screen_(screen), view_(view), options_(options), part_(std::move(part)) {}

  const FuseOptionList* Options() const { return options_; }

  void ReadFuses();
  // With lockoutWarning (or the page's "Smart Warning" box) checked, values that would
  // unprogram JTAGEN or SPIEN are only written after the user agreed.
  void ProgramFuses(bool lockoutWarning = false);
  void VerifyFuses();
  // The read that selecting the page runs: the same steps without the start line.
  void RefreshFuses();

  // bytes must be 0 on entry. False (after a message box that names the first group
  // without a choice, whose last item is then checked) when a group has no checked item.
  bool ComputeFuseBytes(FuseBytes& bytes);
  void ShowFuseBytes(const FuseBytes& bytes);
  // The list's click notification; item is -1 when the click hit no item.
  void EnforceFuseGroups(int item);

 private:
  void ReadIntoList();
  std::optional<FuseBytes> ReadFuseBytes();
  void AppendVerification(const FuseBytes& read, const FuseBytes& expected);
  bool ConfirmLockout(const FuseBytes& bytes, bool lockoutWarning);
  // False, after logging why, when the part table does not know the part.
  bool KnowsPart();
  std::span<uint8_t> PartBytes(FuseBytes& bytes) const { return std::span(bytes).first(options_->fuseCount); }

  Screen& screen_;
  OptionListView& view_;
  const FuseOptionList* options_;
  std::string part_;
};

// The warning before writing fuse values that shut JTAG or SPI programming out; empty when
// the values keep both interfaces enabled.
std::string FuseLockoutWarning(const FuseBytes& bytes, const FuseOptionList& options);

}  // namespace mkii
