// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The link is configured through the environment, which must be in place before the link
// is created: MKII_USB picks the backend, MKII_USB_SERIAL one emulator among several, and
// for the simulated emulator MKII_SIM_DEVICE its part and MKII_SIM_STATE its state file.

#include <filesystem>
#include <string>
#include <string_view>

#include "devices/device_profiles.h"

namespace mkii::cli {

struct LinkChoice {
  bool sim = false;                       // --sim
  bool usb = false;                       // --usb
  std::string serial;                     // --usb=SERIAL; empty: any emulator
  const DeviceProfile* device = nullptr;  // --device
};

struct LinkEnvironment {
  bool sim = false;
  std::filesystem::path simStatePath;  // empty: the simulated chip keeps nothing between runs
  bool replayOfSim = false;            // MKII_USB=replay:TRACE of a trace the simulated emulator recorded
};

// $XDG_STATE_HOME/mkii/sim-<part>.state, or ~/.local/state/mkii/... without it; on Windows
// %LOCALAPPDATA%\mkii\sim-<part>.state.
std::filesystem::path DefaultSimStatePath(std::string_view part);

// Sets the variables for the choice (the simulator's state folder is created); throws a
// CliError for a bad part name or a folder that cannot be made.
LinkEnvironment PrepareLinkEnvironment(const LinkChoice& choice);

// For a command whose simulator starts out of its sight (in the agent library): a state file
// the simulator cannot use is told as the simulator tells it, not as an emulator that does
// not answer. Throws a TargetError.
void RequireUsableSimState(const LinkEnvironment& environment);

}  // namespace mkii::cli
