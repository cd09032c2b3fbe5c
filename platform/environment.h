// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// This process's environment in UTF-8, as every file name inside mkii is. On Windows the
// variables are read from the process's own environment block as wide text: the C
// runtime's narrow copy holds them in the ANSI code page, where a folder named for José or
// 王 turns into another name or none, and a host's own C runtime keeps a copy of its own
// that ours never sees. They are set through the C runtime's wide call, which writes the
// process's block too, so that the plain settings still read with getenv follow.

#include <optional>
#include <string>

namespace mkii {

// The variable's value; nullopt when it is not set.
std::optional<std::string> EnvironmentValue(const char* name);

// On Windows an empty value removes the variable, since the C runtime keeps no empty ones.
void SetEnvironmentValue(const char* name, const std::string& value);
void UnsetEnvironmentValue(const char* name);

// What this process's lines on standard error begin with: the command the user ran ("mkii
// run"), set by the tool for the whole process, the agent library it loads and the simulator
// in it included, so that one command's lines all name it alike.
inline constexpr char kMessagePrefixEnvironmentVariable[] = "MKII_MESSAGE_PREFIX";
// The prefix set, else the unit's own: "mkii-sim" in a host that sets none.
inline std::string MessagePrefix(const char* fallback) {
  const std::optional<std::string> value = EnvironmentValue(kMessagePrefixEnvironmentVariable);
  return value && !value->empty() ? *value : fallback;
}

}  // namespace mkii
