// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The LockBits tab's page on dialog template 5003: the lock mode list and its buttons run the
// page operations.

#include <memory>
#include <string_view>

#include "toolwindow/lock_bits_page.h"
#include "toolwindow/qt/option_list_binding.h"
#include "toolwindow/qt/tool_page.h"

namespace Ui {
class LockBitsPageTemplate;
}

namespace mkii {

class LockBitsPageWidget : public ToolPage {
  Q_OBJECT

 public:
  static constexpr int kTemplateId = 5003;

  // part: the part the host names; a part the part table does not know gets one line and no
  // device operations.
  LockBitsPageWidget(Screen& screen, std::string_view part, QWidget* parent);
  ~LockBitsPageWidget() override;

  LockBitsPage& Operations() { return *page_; }
  // Shows the page and reads the lock byte into it.
  void RefreshLockBits();
  // "Program", "Verify" and "Read".
  void SetDeviceOperationsEnabled(bool enabled) override;

 private:
  void Connect();

  std::unique_ptr<Ui::LockBitsPageTemplate> ui_;
  std::unique_ptr<OptionListBinding> view_;
  std::unique_ptr<LockBitsPage> page_;
};

}  // namespace mkii
