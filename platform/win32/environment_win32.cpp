// SPDX-License-Identifier: GPL-3.0-or-later
#include <windows.h>

#include <cstdlib>

#include "platform/environment.h"
#include "platform/win32/wide_text.h"

namespace mkii {

std::optional<std::string> EnvironmentValue(const char* name) {
  const std::wstring wideName = WideFromUtf8(name);
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();  // set by another module, and empty
  }
  std::wstring value;
  for (;;) {  // another thread may change it between the two calls
    value.resize(size);
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    if (length == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional(std::string());
    if (length < size) {
      value.resize(length);
      return Utf8FromWide(value);
    }
    size = length;
  }
}

void SetEnvironmentValue(const char* name, const std::string& value) {
  _wputenv_s(WideFromUtf8(name).c_str(), WideFromUtf8(value).c_str());
}

void UnsetEnvironmentValue(const char* name) { _wputenv_s(WideFromUtf8(name).c_str(), L""); }

}  // namespace mkii
