// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/hardware_hint.h"

#include <array>
#include <filesystem>
#include <system_error>

namespace mkii::cli {
namespace {

constexpr char kSimHint[] = "--sim uses the simulated emulator";

#ifndef _WIN32
constexpr char kRuleName[] = "60-jtagice-mkii.rules";

// Where udev reads rules from, and the rules folder of the prefix this program is installed in.
std::string InstalledRule() {
  std::error_code ignored;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ignored);
  const std::array<std::filesystem::path, 4> folders{"/etc/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d",
                                                     program.parent_path().parent_path() / "lib/udev/rules.d"};
  for (const std::filesystem::path& folder : folders) {
    if (std::filesystem::exists(folder / kRuleName, ignored)) return (folder / kRuleName).string();
  }
  return {};
}
#endif

}  // namespace

std::string MissingEmulatorHint() {
#ifdef _WIN32
  return std::string("is it plugged in, and bound to WinUSB? see \"Windows\" in the README; ") + kSimHint;
#else
  const std::string rule = InstalledRule();
  const std::string access =
      rule.empty() ? std::string("no udev rule grants that: install ") + kRuleName + " into /etc/udev/rules.d"
                   : "the udev rule " + rule + " grants it to the user at the seat";
  return "is it plugged in, and may this user open it? " + access + "; " + kSimHint;
#endif
}

ToolHints MkiiHints(const std::string& tool) {
  return {"--device", "--force", "--isp", "--isp-clock", "--target-clock", "mkii erase", MissingEmulatorHint(), tool};
}

}  // namespace mkii::cli
