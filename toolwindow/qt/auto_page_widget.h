// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The Auto tab's page on dialog template 5005: the list of batch operations, "Start", and
// the log file's controls.

#include <memory>

#include "toolwindow/auto_page.h"
#include "toolwindow/qt/tool_page.h"

namespace Ui {
class AutoPageTemplate;
}

namespace mkii {

class FusesPage;
class GeneralPage;
class LockBitsPage;

class AutoPageWidget : public ToolPage, private AutoPageView {
  Q_OBJECT

 public:
  static constexpr int kTemplateId = 5005;

  AutoPageWidget(Screen& screen, BatchOperations operations, QWidget* parent);
  ~AutoPageWidget() override;

  // What a run calls: the operations of the other pages, as their own buttons do.
  static BatchOperations PageOperations(GeneralPage& general, FusesPage& fuses, LockBitsPage& lockBits);

  AutoPage& Operations() { return page_; }
  // "Start".
  void SetDeviceOperationsEnabled(bool enabled) override;

 private:
  bool IsItemChecked(int item) const override;
  bool FuseWarningsChecked() const override;
  bool LogToFileChecked() const override;
  bool OverwriteChecked() const override;
  void SetLogFileControlsEnabled(bool enabled) override;
  void Connect();

  std::unique_ptr<Ui::AutoPageTemplate> ui_;
  AutoPage page_;
};

}  // namespace mkii
