// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/qt/message_log_widget.h"

#include <QByteArray>

namespace mkii {
namespace {

// The exact bytes of a line, which Line() gives back unchanged.
constexpr int kExactTextRole = Qt::UserRole;

void SetLine(QListWidgetItem& item, std::string_view text) {
  item.setData(kExactTextRole, QByteArray(text.data(), static_cast<qsizetype>(text.size())));
  item.setText(MessageLogWidget::DisplayText(text));
}

}  // namespace

MessageLogWidget::MessageLogWidget(QWidget* parent) : QListWidget(parent) {
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setUniformItemSizes(true);
}

void MessageLogWidget::ClearMessages() { clear(); }

void MessageLogWidget::AppendMessage(std::string_view text) {
  addItem(QString());
  SetLine(*item(count() - 1), text);
}

void MessageLogWidget::ReplaceLastMessage(std::string_view text) {
  if (count() > 0) SetLine(*item(count() - 1), text);
}

std::size_t MessageLogWidget::LineCount() const { return static_cast<std::size_t>(count()); }

std::string MessageLogWidget::Line(std::size_t index) const {
  if (index >= LineCount()) return {};
  return item(static_cast<int>(index))->data(kExactTextRole).toByteArray().toStdString();
}

QString MessageLogWidget::DisplayText(std::string_view text) { return QString::fromStdString(ShownLine(text)); }

}  // namespace mkii
