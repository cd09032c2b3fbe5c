// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/link_environment.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "link/emulator_device.h"
#include "link/replay_access.h"
#include "link/usb_access.h"
#include "programming/state_folder.h"
#include "sim/emulator/simulated_emulator.h"
#include "sim/emulator/simulated_usb.h"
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
  SetEnvironment(sim::kDeviceEnvironmentVariable, std::string(part.name));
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
  SetEnvironment(sim::kStateEnvironmentVariable, path.string());
  return path;
}

}  // namespace

void SetEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

void UnsetEnvironment(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");  // an empty value removes it there
#else
  unsetenv(name);
#endif
}

std::filesystem::path DefaultSimStatePath(std::string_view part) {
  try {
    return UserStateFolder() / ("sim-" + Lower(part) + ".state");
  } catch (const std::runtime_error& error) {
    throw TargetError(std::string(error.what()) + " for the simulated chip (or set MKII_SIM_STATE)");
  }
}

LinkEnvironment PrepareLinkEnvironment(const LinkChoice& choice) {
  if (choice.sim) SetEnvironment(kBackendVariable, "sim");
  if (choice.usb) SetEnvironment(kBackendVariable, usb::HardwareBackendName());
  if (!choice.serial.empty()) SetEnvironment(kSerialEnvironmentVariable, Upper(choice.serial));
  LinkEnvironment environment;
  environment.sim = BackendIsSim();
  if (environment.sim) environment.simStatePath = PrepareSimState(SimulatedPart(choice));
  try {
    const auto replay = usb::RequestedReplay();
    environment.replayOfSim = replay && replay->Note("backend") == sim::kUsbBackendName;
  } catch (const std::runtime_error& error) {
    throw UsageError(std::string(error.what()) + " (MKII_USB=replay:TRACE)");
  }
  return environment;
}

}  // namespace mkii::cli
