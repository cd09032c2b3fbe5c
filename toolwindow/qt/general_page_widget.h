// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The General tab's page on dialog template 5001: its controls run the page operations.

#include <memory>

#include "toolwindow/general_page.h"
#include "toolwindow/qt/tool_page.h"

namespace Ui {
class GeneralPageTemplate;
}

namespace mkii {

class GeneralPageWidget : public ToolPage, private GeneralPageView {
  Q_OBJECT

 public:
  static constexpr int kTemplateId = 5001;

  GeneralPageWidget(Screen& screen, FileSettings& settings, QWidget* parent);
  ~GeneralPageWidget() override;

  GeneralPage& Operations() { return page_; }
  // The buttons, the file fields and their browse buttons.
  void SetDeviceOperationsEnabled(bool enabled) override;

 private:
  void ShowDeviceName(std::string_view name) override;
  std::string FlashFileText() const override;
  std::string EepromFileText() const override;
  void SetFlashFileText(std::string_view path) override;
  void SetEepromFileText(std::string_view path) override;
  void Connect();

  std::unique_ptr<Ui::GeneralPageTemplate> ui_;
  GeneralPage page_;
};

}  // namespace mkii
