// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/hardware_hint.h"

#include <filesystem>
#include <system_error>

namespace mkii::cli {
namespace {

constexpr char kSimHint[] = "--sim uses the simulated emulator";

#ifndef _WIN32
constexpr char kRuleName[] = "60-jtagice-mkii.rules";

// The rule in a folder udev reads (udev(7): /etc, /run and /usr/lib, /lib where it is not
// /usr/lib's link), else empty.
std::string RuleUdevReads() {
  std::error_code ignored;
  for (const char* folder : {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"}) {
    const std::filesystem::path rule = std::filesystem::path(folder) / kRuleName;
    if (std::filesystem::exists(rule, ignored)) return rule.string();
  }
  return {};
}

// The rule that `cmake --install --prefix` put beside this program, which udev does not read
// unless the prefix is /usr; else empty.
std::string RuleInOwnPrefix() {
  std::error_code ignored;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ignored);
  const std::filesystem::path rule = program.parent_path().parent_path() / "lib/udev/rules.d" / kRuleName;
  return std::filesystem::exists(rule, ignored) ? rule.string() : std::string();
}

std::string UdevAccess() {
  if (const std::string rule = RuleUdevReads(); !rule.empty()) {
    return "the udev rule " + rule + " grants it to the user at the seat";
  }
  const std::string install = std::string("install ") + kRuleName + " into /etc/udev/rules.d";
  if (const std::string rule = RuleInOwnPrefix(); !rule.empty()) {
    return "the udev rule " + rule + " lies in mkii's own prefix, where udev does not read it: " + install;
  }
  return "no udev rule grants that: " + install;
}
#endif

}  // namespace

std::string MissingEmulatorHint() {
#ifdef _WIN32
  return std::string("is it plugged in, and bound to WinUSB? see \"Windows\" in the README; ") + kSimHint;
#else
  return "is it plugged in, and may this user open it? " + UdevAccess() + "; " + kSimHint;
#endif
}

ToolHints MkiiHints(const std::string& tool) {
  return {"--device", "--force", "--isp", "--isp-clock", "--target-clock", "mkii erase", MissingEmulatorHint(), tool};
}

}  // namespace mkii::cli
