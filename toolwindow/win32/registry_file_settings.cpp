// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/win32/registry_file_settings.h"

#include <windows.h>

#include <vector>

namespace mkii {
namespace {

constexpr wchar_t kFlashFileValue[] = L"FlashFile";
constexpr wchar_t kEepromFileValue[] = L"EEPROMFile";

std::string ReadValue(const wchar_t* name) {
  DWORD bytes = 0;
  constexpr DWORD kStrings = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  if (RegGetValueW(HKEY_CURRENT_USER, kRememberedFilesKey, name, kStrings, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
    return {};  // nothing remembered yet
  }
  std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 1);
  bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_CURRENT_USER, kRememberedFilesKey, name, kStrings, nullptr, text.data(), &bytes) !=
      ERROR_SUCCESS) {
    return {};
  }
  return Utf8FromWide(text.data());
}

// A path that cannot be remembered costs the user nothing but retyping it next time.
void WriteValue(const wchar_t* name, std::string_view path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kRememberedFilesKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return;
  }
  const std::wstring text = WideFromUtf8(path);
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

}  // namespace

std::string RegistryFileSettings::FlashFile() const { return ReadValue(kFlashFileValue); }
std::string RegistryFileSettings::EepromFile() const { return ReadValue(kEepromFileValue); }
void RegistryFileSettings::SetFlashFile(std::string_view path) { WriteValue(kFlashFileValue, path); }
void RegistryFileSettings::SetEepromFile(std::string_view path) { WriteValue(kEepromFileValue, path); }

}  // namespace mkii
