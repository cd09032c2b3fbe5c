// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A library loaded by its file name as a debugger host loads the agent, and kept loaded until
// the process ends: the agent's process-wide objects (the link, the simulated emulator that
// saves its chip at exit) live as long as the process. dlopen on POSIX, LoadLibrary on
// Windows, where the name is UTF-8 as every file name inside mkii is.

#include <filesystem>
#include <optional>
#include <string>

namespace mkii {

class LoadedLibrary {
 public:
  // Throws std::runtime_error saying why the library cannot be loaded.
  explicit LoadedLibrary(const std::string& path);

  // The address of the exported symbol; nullptr when it has none.
  void* Symbol(const char* name) const;

 private:
  void* handle_;
};

// The running program's own file, from which installed files beside it are found.
std::optional<std::filesystem::path> ProgramFile();

}  // namespace mkii
