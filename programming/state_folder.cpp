// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/state_folder.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/environment.h"
#include "platform/utf8_path.h"

namespace mkii {
namespace {

// A variable that is set and not empty, as a path (UTF-8 on every platform).
std::optional<std::filesystem::path> PathVariable(const char* name) {
  const std::optional<std::string> value = EnvironmentValue(name);
  if (!value || value->empty()) return std::nullopt;
  return Utf8Path(*value);
}

#ifdef _WIN32
std::filesystem::path StateBase() {
  if (auto local = PathVariable("LOCALAPPDATA")) return *local;
  throw std::runtime_error("no LOCALAPPDATA folder to keep state in");
}
#else
std::filesystem::path StateBase() {
  // The XDG rule: a relative value is to be ignored.
  if (auto state = PathVariable("XDG_STATE_HOME"); state && state->is_absolute()) return *state;
  if (auto home = PathVariable("HOME")) return *home / ".local" / "state";
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) {
    return std::filesystem::path(entry->pw_dir) / ".local" / "state";
  }
  throw std::runtime_error("no home folder to keep state in (set HOME)");
}
#endif

}  // namespace

std::filesystem::path UserStateFolder() { return StateBase() / "mkii"; }

}  // namespace mkii
