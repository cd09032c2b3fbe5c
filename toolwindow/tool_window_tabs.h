// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the tool window itself does, whatever draws it: the identification lines it starts
// with, and what selecting a tab shows, reads and logs.

#include <array>
#include <string_view>

#include "programming/message_log.h"
#include "toolwindow/auto_page.h"

namespace mkii {

class GeneralPage;
class FusesPage;
class LockBitsPage;

inline constexpr std::string_view kToolWindowCaption = "Jtag mkII";

enum class ToolTab : int { General = 0, Fuses = 1, LockBits = 2, Advanced = 3, Auto = 4 };
inline constexpr int kToolTabCount = 5;
inline constexpr std::array<std::string_view, kToolTabCount> kToolTabLabels = {"General", "Fuses", "LockBits",
                                                                               "Advanced", "Auto"};

// The window's pages, as a tab switch handles them.
class ToolWindowPages {
 public:
  virtual ~ToolWindowPages() = default;
  virtual void HidePage(ToolTab tab) = 0;
  virtual void ShowPage(ToolTab tab) = 0;
  // Each shows its page and reads the target into it.
  virtual void RefreshFuses() = 0;
  virtual void RefreshLockBits() = 0;
  virtual void RefreshAdvanced() = 0;
};

// The other pages' operations, as the Auto page runs them.
BatchOperations PageBatchOperations(GeneralPage& general, FusesPage& fuses, LockBitsPage& lockBits);

// Reads the target's JTAG ID and appends the two lines that tell whether the device answers.
void IdentifyDevice(MessageLog& log);

// After the user selected tab selected (-1: none): hides every page, clears the log and
// shows (and for Fuses, LockBits and Advanced reads afresh) the selected one.
void OnTabSelChange(int selected, ToolWindowPages& pages, MessageLog& log);

}  // namespace mkii
