// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/link_environment.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "link/emulator_device.h"
#include "link/usb_access.h"
#include "platform/environment.h"
#include "platform/utf8_path.h"
#include "sim/emulator/simulated_emulator.h"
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

// A variable that is set and not empty, as a path.
std::optional<std::filesystem::path> PathVariable(const char* name) {
  const std::optional<std::string> value = EnvironmentValue(name);
  if (!value || value->empty()) return std::nullopt;
  return Utf8Path(*value);
}

#ifdef _WIN32
// The user's local application data, where Windows programs keep their state.
std::filesystem::path StateBase() {
  if (auto local = PathVariable("LOCALAPPDATA")) return *local;
  throw TargetError("no LOCALAPPDATA folder to keep the simulated chip's state in (set it or MKII_SIM_STATE)");
}
#else
std::filesystem::path HomeFolder() {
  if (auto home = PathVariable("HOME")) return *home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  throw TargetError("no home folder to keep the simulated chip's state in (set HOME or MKII_SIM_STATE)");
}

std::filesystem::path StateBase() {
  // The XDG rule: a relative value is to be ignored.
  if (auto state = PathVariable("XDG_STATE_HOME"); state && state->is_absolute()) return *state;
  return HomeFolder() / ".local" / "state";
}
#endif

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
  SetEnvironmentValue(sim::kDeviceEnvironmentVariable, std::string(part.name));
  return part;
}

std::filesystem::path PrepareSimState(const DeviceProfile& part) {
  if (auto path = EnvironmentValue(sim::kStateEnvironmentVariable)) return Utf8Path(*path);  // "" keeps nothing
  std::filesystem::path path = DefaultSimStatePath(part.name);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) {
    throw TargetError("cannot create " + Utf8Name(path.parent_path()) +
                      " for the simulated chip's state: " + error.message());
  }
  SetEnvironmentValue(sim::kStateEnvironmentVariable, Utf8Name(path));
  return path;
}

}  // namespace

std::filesystem::path DefaultSimStatePath(std::string_view part) {
  return StateBase() / "mkii" / ("sim-" + Lower(part) + ".state");
}

LinkEnvironment PrepareLinkEnvironment(const LinkChoice& choice) {
  if (choice.sim) SetEnvironmentValue(kBackendVariable, "sim");
  if (choice.usb) SetEnvironmentValue(kBackendVariable, usb::HardwareBackendName());
  if (!choice.serial.empty()) SetEnvironmentValue(kSerialEnvironmentVariable, Upper(choice.serial));
  LinkEnvironment environment;
  environment.sim = BackendIsSim();
  if (environment.sim) environment.simStatePath = PrepareSimState(SimulatedPart(choice));
  return environment;
}

}  // namespace mkii::cli
