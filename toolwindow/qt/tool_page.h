// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the tool window's five pages share: Enter and Escape inside a page never close the
// window, and the window can switch a page's device operations off while one runs.

#include <QWidget>

namespace mkii {

class ToolPage : public QWidget {
  Q_OBJECT

 public:
  // templateId: the page's dialog template.
  ToolPage(int templateId, QWidget* parent);

  virtual void SetDeviceOperationsEnabled(bool enabled);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace mkii
