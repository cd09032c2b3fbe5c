// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/qt/tool_page.h"

#include <QKeyEvent>

namespace mkii {

ToolPage::ToolPage(int templateId, QWidget* parent) : QWidget(parent) {
  setProperty("templateId", templateId);
  setAutoFillBackground(true);  // a page covers the page area, as a child dialog does
}

void ToolPage::SetDeviceOperationsEnabled(bool) {}

void ToolPage::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      event->accept();  // the dialog would take them for OK and Cancel
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

}  // namespace mkii
