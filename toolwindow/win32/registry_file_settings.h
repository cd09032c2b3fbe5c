// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The General page's remembered files in the current user's registry, under the key the
// debugger host's other tools use, as strings "FlashFile" and "EEPROMFile". Paths are
// UTF-8 here and UTF-16 in the registry.

#include <string>
#include <string_view>

#include "platform/win32/wide_text.h"  // the users of these settings convert with it too
#include "toolwindow/screen.h"

namespace mkii {

inline constexpr wchar_t kRememberedFilesKey[] = L"Software\\Quorvale\\Quorvale3\\Debuggers\\AvrDebugger\\YGRFILE";

class RegistryFileSettings final : public FileSettings {
 public:
  std::string FlashFile() const override;
  std::string EepromFile() const override;
  void SetFlashFile(std::string_view path) override;
  void SetEepromFile(std::string_view path) override;
};

}  // namespace mkii
