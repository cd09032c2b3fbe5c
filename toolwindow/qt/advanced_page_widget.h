// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The Advanced tab's page on dialog template 5004: the signature bytes and JTAG ID, the
// target voltage as text and on a slider that the user cannot move.

#include <memory>

#include "toolwindow/advanced_page.h"
#include "toolwindow/qt/tool_page.h"

namespace Ui {
class AdvancedPageTemplate;
}

namespace mkii {

class AdvancedPageWidget : public ToolPage, private AdvancedPageView {
  Q_OBJECT

 public:
  static constexpr int kTemplateId = 5004;

  AdvancedPageWidget(Screen& screen, QWidget* parent);
  ~AdvancedPageWidget() override;

  AdvancedPage& Operations() { return page_; }
  // Shows the page and reads signature, JTAG ID and target voltage into it.
  void RefreshAdvanced();

 private:
  void SetSignatureText(std::string_view text) override;
  void SetVoltageText(std::string_view text) override;
  void SetSliderPosition(int position) override;

  std::unique_ptr<Ui::AdvancedPageTemplate> ui_;
  AdvancedPage page_;
};

}  // namespace mkii
