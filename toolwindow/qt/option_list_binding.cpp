// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/qt/option_list_binding.h"

#include <QString>

namespace mkii {

bool OptionListBinding::IsItemChecked(int item) const {
  const QListWidgetItem* line = list_.item(item);
  return line != nullptr && line->checkState() == Qt::Checked;
}

void OptionListBinding::SetItemChecked(int item, bool checked) {
  if (QListWidgetItem* line = list_.item(item)) line->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void FillCheckList(QListWidget& list, std::span<const char* const> texts) {
  list.setSelectionBehavior(QAbstractItemView::SelectRows);
  list.setSelectionMode(QAbstractItemView::SingleSelection);
  list.setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  for (const char* text : texts) {
    auto* line = new QListWidgetItem(QString::fromUtf8(text), &list);  // owned by the list
    line->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    line->setCheckState(Qt::Unchecked);
  }
}

void ShowUnknownPart(QListWidget& list, const std::string& line) {
  auto* item = new QListWidgetItem(QString::fromStdString(line), &list);  // owned by the list
  item->setFlags(Qt::ItemIsEnabled);                                      // no check box: nothing to choose
}

}  // namespace mkii
