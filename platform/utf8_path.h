// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// File names are UTF-8 text everywhere inside; these turn them into paths and back. On
// Windows a path built from a plain string would take it in the ANSI code page, and any
// character outside it would name no file, or another one.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace mkii {

inline std::filesystem::path Utf8Path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string Utf8Name(const std::filesystem::path& path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

// fopen for a UTF-8 name: on Windows through the wide call, since the narrow one reads the
// name in the ANSI code page. mode is plain ASCII ("a", "rb").
inline std::FILE* OpenUtf8File(std::string_view name, const char* mode) {
#ifdef _WIN32
  const std::wstring wideMode(mode, mode + std::strlen(mode));
  return _wfopen(Utf8Path(name).c_str(), wideMode.c_str());
#else
  return std::fopen(std::string(name).c_str(), mode);
#endif
}

}  // namespace mkii
