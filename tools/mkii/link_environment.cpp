// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/link_environment.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "link/emulator_device.h"
#include "link/replay_access.h"
#include "link/usb_access.h"
#include "platform/environment.h"
#include "platform/utf8_path.h"
#include "programming/cli_error.h"
#include "programming/state_folder.h"
#include "sim/chip/state_file.h"
#include "sim/emulator/simulated_emulator.h"
#include "sim/emulator/simulated_usb.h"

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
  try {
    return UserStateFolder() / ("sim-" + Lower(part) + ".state");
  } catch (const std::runtime_error& error) {
    throw TargetError(std::string(error.what()) + " for the simulated chip (or set MKII_SIM_STATE)");
  }
}

void RequireUsableSimState(const LinkEnvironment& environment) {
  if (environment.simStatePath.empty()) return;
  if (std::string problem = sim::UnusableStatePath(environment.simStatePath); !problem.empty()) {
    throw TargetError(problem);
  }
}

LinkEnvironment PrepareLinkEnvironment(const LinkChoice& choice) {
  if (choice.sim) SetEnvironmentValue(kBackendVariable, "sim");
  if (choice.usb) SetEnvironmentValue(kBackendVariable, usb::HardwareBackendName());
  if (!choice.serial.empty()) SetEnvironmentValue(kSerialEnvironmentVariable, Upper(choice.serial));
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
