// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The General page's remembered files in the user's settings: on Windows the registry key
// HKEY_CURRENT_USER\Software\Quorvale\Quorvale3\Debuggers\AvrDebugger\YGRFILE, elsewhere
// Qt's native settings file for "Quorvale"/"Quorvale3".

#include <QSettings>

#include "toolwindow/screen.h"

namespace mkii {

class QtFileSettings : public FileSettings {
 public:
  QtFileSettings();

  std::string FlashFile() const override;
  std::string EepromFile() const override;
  void SetFlashFile(std::string_view path) override;
  void SetEepromFile(std::string_view path) override;

 private:
  std::string Value(const char* name) const;
  void SetValue(const char* name, std::string_view path);

  QSettings settings_;
};

}  // namespace mkii
