// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the page operations need from the screen: the message log, message boxes, file
// dialogs, and keeping the window alive while a worker runs. The Qt window implements it
// (and a native Win32 one later); tests answer the dialogs themselves.

#include <string>
#include <string_view>

#include "programming/message_log.h"

namespace mkii {

struct FileDialogOptions {
  std::string_view defaultExtension;  // "hex" or "eep", without the dot
  std::string_view filter;            // "Intel Hex File (*.hex)|*.hex|All Files (*.*)|*.*|"
  bool confirmOverwrite = false;      // save dialogs
};

// The modal dialogs, apart from the rest so that a real window can be given answers.
class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // A modal message box with an OK button.
  virtual void ShowMessage(std::string_view text) = 0;
  // A modal question; true for Yes.
  virtual bool AskYesNo(std::string_view text) = 0;
  // The chosen path; empty when the user cancelled.
  virtual std::string OpenFileDialog(const FileDialogOptions& options) = 0;
  virtual std::string SaveFileDialog(const FileDialogOptions& options) = 0;
};

class Screen : public Dialogs {
 public:
  virtual MessageLog& Log() = 0;
  // Runs the window's pending events and the thread's host-window messages once.
  virtual void ProcessEvents() = 0;
  // While a device operation runs, the device operations of every page (and the tab
  // switches that read the target) are disabled, so none can start nested inside it.
  // Calls nest: a batch that disables them keeps them disabled through the operations it
  // runs; they come back when every false has been matched by a true.
  virtual void SetDeviceOperationsEnabled(bool enabled) = 0;
};

// The remembered files of the General page.
class FileSettings {
 public:
  virtual ~FileSettings() = default;
  virtual std::string FlashFile() const = 0;
  virtual std::string EepromFile() const = 0;
  virtual void SetFlashFile(std::string_view path) = 0;
  virtual void SetEepromFile(std::string_view path) = 0;
};

// Disables the device operations for its lifetime.
class DeviceOperationScope {
 public:
  explicit DeviceOperationScope(Screen& screen) : screen_(screen) { screen_.SetDeviceOperationsEnabled(false); }
  ~DeviceOperationScope() { screen_.SetDeviceOperationsEnabled(true); }
  DeviceOperationScope(const DeviceOperationScope&) = delete;
  DeviceOperationScope& operator=(const DeviceOperationScope&) = delete;

 private:
  Screen& screen_;
};

}  // namespace mkii
