// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The tool window's message log on a list widget: one line per item, only ever appended,
// replaced as the last item, or all deleted; the program never scrolls it.

#include <QListWidget>

#include "programming/message_log.h"

namespace mkii {

class MessageLogWidget : public QListWidget, public MessageLog {
  Q_OBJECT

 public:
  explicit MessageLogWidget(QWidget* parent = nullptr);

  void ClearMessages() override;
  void AppendMessage(std::string_view text) override;
  void ReplaceLastMessage(std::string_view text) override;
  std::size_t LineCount() const override;
  std::string Line(std::size_t index) const override;

  // What an item shows for text: the line without its line-end characters, which would
  // otherwise make the row two lines high.
  static QString DisplayText(std::string_view text);
};

}  // namespace mkii
