// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/state_folder.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <stdexcept>

namespace mkii {
namespace {

#ifdef _WIN32
std::filesystem::path StateBase() {
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) return local;
  throw std::runtime_error("no LOCALAPPDATA folder to keep state in");
}
#else
std::filesystem::path StateBase() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') return state;
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".local" / "state";
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) {
    return std::filesystem::path(entry->pw_dir) / ".local" / "state";
  }
  throw std::runtime_error("no home folder to keep state in (set HOME)");
}
#endif

}  // namespace

std::filesystem::path UserStateFolder() { return StateBase() / "mkii"; }

}  // namespace mkii
