// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The tool window "Jtag mkII" on dialog template 5000: five tabs, the page of the selected
// one over the template's page area, and the message log below. It lives for one opening;
// what outlasts it is only the General page's remembered files.

#include <QDialog>
#include <memory>
#include <string_view>

#include "toolwindow/qt/advanced_page_widget.h"
#include "toolwindow/qt/auto_page_widget.h"
#include "toolwindow/qt/fuses_page_widget.h"
#include "toolwindow/qt/general_page_widget.h"
#include "toolwindow/qt/lock_bits_page_widget.h"
#include "toolwindow/qt/message_log_widget.h"
#include "toolwindow/qt/qt_message_pump.h"
#include "toolwindow/qt/qt_screen.h"
#include "toolwindow/screen.h"
#include "toolwindow/tool_window_tabs.h"

class QTabWidget;

namespace Ui {
class ToolWindowTemplate;
}

namespace mkii {

// What the window uses from outside; empty members get the real ones (the user's settings,
// Qt's message boxes and file dialogs).
struct ToolWindowServices {
  std::unique_ptr<FileSettings> settings;
  std::unique_ptr<Dialogs> dialogs;
};

class ToolWindow : public QDialog, private ToolWindowPages {
  Q_OBJECT

 public:
  // Builds the window and its pages, shows the device name and the remembered files, and
  // identifies the device (which waits for the emulator as any first command does).
  explicit ToolWindow(std::string_view deviceName, ToolWindowServices services = {}, QWidget* parent = nullptr);
  ~ToolWindow() override;

  MessageLogWidget& Log();
  QTabWidget& Tabs();
  GeneralPageWidget& General() { return *general_; }
  ToolPage& Page(ToolTab tab);
  bool DeviceOperationRunning() const { return screen_->DeviceOperationRunning(); }

  // Closing waits until the running device operation has ended.
  void done(int result) override;

 private:
  void HidePage(ToolTab tab) override;
  void ShowPage(ToolTab tab) override;
  void RefreshFuses() override;
  void RefreshLockBits() override;
  void RefreshAdvanced() override;
  void EnableDeviceOperations(bool enabled);
  void CreatePages(std::string_view deviceName);

  std::unique_ptr<Ui::ToolWindowTemplate> ui_;
  QtMessagePump pump_;
  std::unique_ptr<FileSettings> settings_;
  std::unique_ptr<Dialogs> dialogs_;
  std::unique_ptr<QtScreen> screen_;
  std::unique_ptr<GeneralPageWidget> general_;
  std::unique_ptr<FusesPageWidget> fuses_;
  std::unique_ptr<AdvancedPageWidget> advanced_;
  std::unique_ptr<LockBitsPageWidget> lockBits_;
  std::unique_ptr<AutoPageWidget> autoPage_;
};

}  // namespace mkii
