// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/loaded_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <system_error>

namespace mkii {

LoadedLibrary::LoadedLibrary(const std::string& path)
    : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
  if (!handle_) throw std::runtime_error(dlerror());
}

void* LoadedLibrary::Symbol(const char* name) const { return dlsym(handle_, name); }

std::optional<std::filesystem::path> ProgramFile() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return program;
}

}  // namespace mkii
