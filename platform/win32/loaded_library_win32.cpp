// SPDX-License-Identifier: GPL-3.0-or-later
#include <windows.h>

#include <stdexcept>
#include <vector>

#include "platform/loaded_library.h"
#include "platform/win32/wide_text.h"

namespace mkii {

// Never freed: FreeLibrary would unload the agent under its own objects.
LoadedLibrary::LoadedLibrary(const std::string& path)
    : handle_(LoadLibraryExW(WideFromUtf8(path).c_str(), nullptr, 0)) {
  if (!handle_) throw std::runtime_error(SystemErrorText(GetLastError()));
}

void* LoadedLibrary::Symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::optional<std::filesystem::path> ProgramFile() {
  std::vector<wchar_t> name(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) return std::nullopt;
    if (length < name.size()) return std::filesystem::path(std::wstring(name.data(), length));
    name.resize(name.size() * 2);
  }
}

}  // namespace mkii
