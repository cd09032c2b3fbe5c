// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the Fuses and LockBits pages share: a list of options with a check box each, some of
// them forming one-of groups, and the two boxes below the list.

#include <optional>
#include <span>
#include <string>

namespace mkii {

// The controls of an option page, by item index of the list.
class OptionListView {
 public:
  virtual ~OptionListView() = default;
  virtual bool IsItemChecked(int item) const = 0;
  virtual void SetItemChecked(int item, bool checked) = 0;
  virtual bool AutoVerifyChecked() const = 0;
  virtual bool SmartWarningChecked() const = 0;
};

// Items first..last, of which exactly one should be checked.
struct OptionGroup {
  int first;
  int last;
  const char* missingChoiceFormat;  // the message without a choice; %d, %d = first, last

  bool Contains(int item) const { return item >= first && item <= last; }
};

// The lowest checked item of the group: the one that counts when several are checked.
std::optional<int> LowestCheckedItem(const OptionListView& view, const OptionGroup& group);

// The one-of rule after a click on item: the other items of its group are unchecked and
// item keeps the state it has now. Items outside every group (and -1) change nothing.
void EnforceOneOf(OptionListView& view, std::span<const OptionGroup> groups, int item);

// The group's message for a missing choice, with its range filled in.
std::string MissingChoiceMessage(const OptionGroup& group);

}  // namespace mkii
