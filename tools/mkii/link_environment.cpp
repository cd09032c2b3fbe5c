// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/link_environment.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "link/emulator_device.h"
#include "sim/simulated_emulator.h"
#include "tools/mkii/cli_error.h"

namespace mkii::cli {
namespace {

constexpr char kBackendVariable[] = "MKII_USB";

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string Upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::filesystem::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  throw TargetError("no home folder to keep the simulated chip's state in (set HOME or MKII_SIM_STATE)");
}

bool BackendIsSim() {
  const char* backend = std::getenv(kBackendVariable);
  return backend && std::string_view(backend) == "sim";
}

// The simulated part: MKII_SIM_DEVICE, else the one --device names, else the default.
const DeviceProfile& SimulatedPart(const LinkChoice& choice) {
  const char* named = std::getenv(sim::kDeviceEnvironmentVariable);
  if (named && *named) {
    const DeviceProfile* profile = FindDeviceProfile(named);
    if (!profile) throw UsageError(std::string(sim::kDeviceEnvironmentVariable) + "=" + named + " names no known part");
    return *profile;
  }
  const DeviceProfile& part = choice.device ? *choice.device : DefaultDeviceProfile();
  setenv(sim::kDeviceEnvironmentVariable, std::string(part.name).c_str(), 1);
  return part;
}

std::filesystem::path PrepareSimState(const DeviceProfile& part) {
  if (const char* path = std::getenv(sim::kStateEnvironmentVariable)) return path;  // "" keeps nothing
  std::filesystem::path path = DefaultSimStatePath(part.name);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) {
    throw TargetError("cannot create " + path.parent_path().string() +
                      " for the simulated chip's state: " + error.message());
  }
  setenv(sim::kStateEnvironmentVariable, path.c_str(), 1);
  return path;
}

}  // namespace

std::filesystem::path DefaultSimStatePath(std::string_view part) {
  std::filesystem::path base;
  // The XDG rule: a relative value is to be ignored.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
    base = state;
  } else {
    base = HomeFolder() / ".local" / "state";
  }
  return base / "mkii" / ("sim-" + Lower(part) + ".state");
}

LinkEnvironment PrepareLinkEnvironment(const LinkChoice& choice) {
  if (choice.sim) setenv(kBackendVariable, "sim", 1);
  if (choice.usb) setenv(kBackendVariable, "libusb", 1);
  if (!choice.serial.empty()) setenv(kSerialEnvironmentVariable, Upper(choice.serial).c_str(), 1);
  LinkEnvironment environment;
  environment.sim = BackendIsSim();
  if (environment.sim) environment.simStatePath = PrepareSimState(SimulatedPart(choice));
  return environment;
}

}  // namespace mkii::cli
