// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The screen of the page operations on Qt: the window's message log, message boxes and file
// dialogs, the event processing of a wait, and the switch for the device operations.

#include <QStringList>
#include <QWidget>
#include <functional>

#include "toolwindow/qt/message_log_widget.h"
#include "toolwindow/screen.h"

namespace mkii {

// A file dialog filter of the templates ("Intel Hex File (*.hex)|*.hex|All Files (*.*)|*.*|")
// as Qt's name filters ("Intel Hex File (*.hex)", "All Files (*)").
QStringList ToNameFilters(std::string_view filter);

// QMessageBox and QFileDialog, modal over parent.
class QtDialogs : public Dialogs {
 public:
  explicit QtDialogs(QWidget& parent) : parent_(parent) {}

  void ShowMessage(std::string_view text) override;
  bool AskYesNo(std::string_view text) override;
  std::string OpenFileDialog(const FileDialogOptions& options) override;
  std::string SaveFileDialog(const FileDialogOptions& options) override;

 private:
  std::string RunFileDialog(const FileDialogOptions& options, bool save);

  QWidget& parent_;
};

class QtScreen : public Screen {
 public:
  // enableOperations hears only the changes of the nested switch.
  QtScreen(MessageLogWidget& log, Dialogs& dialogs, std::function<void(bool)> enableOperations)
      : log_(log), dialogs_(dialogs), enableOperations_(std::move(enableOperations)) {}

  MessageLog& Log() override { return log_; }
  void ShowMessage(std::string_view text) override { dialogs_.ShowMessage(text); }
  bool AskYesNo(std::string_view text) override { return dialogs_.AskYesNo(text); }
  std::string OpenFileDialog(const FileDialogOptions& options) override { return dialogs_.OpenFileDialog(options); }
  std::string SaveFileDialog(const FileDialogOptions& options) override { return dialogs_.SaveFileDialog(options); }
  // The platform's pump: host-window messages, then Qt's events through its hook.
  void ProcessEvents() override;
  void SetDeviceOperationsEnabled(bool enabled) override;

  bool DeviceOperationRunning() const { return disabledDepth_ > 0; }

 private:
  MessageLogWidget& log_;
  Dialogs& dialogs_;
  std::function<void(bool)> enableOperations_;
  int disabledDepth_ = 0;
};

}  // namespace mkii
