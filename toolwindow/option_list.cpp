// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/option_list.h"

#include "toolwindow/page_steps.h"

namespace mkii {

std::optional<int> LowestCheckedItem(const OptionListView& view, const OptionGroup& group) {
  for (int item = group.first; item <= group.last; ++item) {
    if (view.IsItemChecked(item)) return item;
  }
  return std::nullopt;
}

void EnforceOneOf(OptionListView& view, std::span<const OptionGroup> groups, int item) {
  for (const OptionGroup& group : groups) {
    if (!group.Contains(item)) continue;
    const bool checked = view.IsItemChecked(item);
    for (int other = group.first; other <= group.last; ++other) {
      if (other != item) view.SetItemChecked(other, false);
    }
    view.SetItemChecked(item, checked);
  }
}

std::string MissingChoiceMessage(const OptionGroup& group) {
  return FormatText(group.missingChoiceFormat, group.first, group.last);
}

}  // namespace mkii
