// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The Fuses tab's page on dialog template 5002: the fuse option list and its buttons run the
// page operations.

#include <memory>
#include <string_view>

#include "toolwindow/fuses_page.h"
#include "toolwindow/qt/option_list_binding.h"
#include "toolwindow/qt/tool_page.h"

namespace Ui {
class FusesPageTemplate;
}

namespace mkii {

class FusesPageWidget : public ToolPage {
  Q_OBJECT

 public:
  static constexpr int kTemplateId = 5002;

  // part: the part the host names; a part the part table does not know gets one line and no
  // device operations.
  FusesPageWidget(Screen& screen, std::string_view part, QWidget* parent);
  ~FusesPageWidget() override;

  FusesPage& Operations() { return *page_; }
  // Shows the page and reads the fuses into it.
  void RefreshFuses();
  // "Program", "Verify" and "Read".
  void SetDeviceOperationsEnabled(bool enabled) override;

 private:
  void Connect();

  std::unique_ptr<Ui::FusesPageTemplate> ui_;
  std::unique_ptr<OptionListBinding> view_;
  std::unique_ptr<FusesPage> page_;
};

}  // namespace mkii
