// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The Fuses and LockBits pages' controls as their operations see them: a list widget with a
// check box per line, and the "Auto Verify" and "Smart Warning" boxes.

#include <QCheckBox>
#include <QListWidget>
#include <span>
#include <string>

#include "toolwindow/option_list.h"

namespace mkii {

class OptionListBinding : public OptionListView {
 public:
  OptionListBinding(QListWidget& list, QCheckBox& autoVerify, QCheckBox& smartWarning)
      : list_(list), autoVerify_(autoVerify), smartWarning_(smartWarning) {}

  bool IsItemChecked(int item) const override;
  void SetItemChecked(int item, bool checked) override;
  bool AutoVerifyChecked() const override { return autoVerify_.isChecked(); }
  bool SmartWarningChecked() const override { return smartWarning_.isChecked(); }

 private:
  QListWidget& list_;
  QCheckBox& autoVerify_;
  QCheckBox& smartWarning_;
};

// One unchecked, checkable line per text, in order; long lines scroll sideways.
void FillCheckList(QListWidget& list, std::span<const char* const> texts);
// The one line, without a check box, of a page whose part the part table does not know.
void ShowUnknownPart(QListWidget& list, const std::string& line);

}  // namespace mkii
