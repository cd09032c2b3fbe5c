// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// mkii run: a firmware test, on the simulated emulator or a board. Its exit status is the
// program's exit code; the time running out gives kExitTimeout.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_profiles.h"

namespace mkii::cli {

inline constexpr int kExitTimeout = 124;  // as timeout(1) gives it

struct RunArguments {
  std::string elf;
  std::vector<std::string> until;
  double timeoutSeconds = 10;
  bool tap = false;
  std::string junit;
  bool enableDebugWire = false;
};

// The options that come from the whole command line.
struct RunSettings {
  bool sim = false;
  bool usb = false;
  std::string usbSerial;
  const DeviceProfile* part = nullptr;  // --device
  std::string trace;
  std::optional<uint32_t> debugClockKhz;  // -B
  bool force = false;
  bool allowLockout = false;
  bool json = false;
  bool quiet = false;
  std::string agent;
  std::optional<uint32_t> ispClockKhz;  // --isp-clock, for the DWEN steps over ISP
};

// The run command's own options.
void AddRunOptions(CLI::App& run, RunArguments& arguments);
// The exit status.
int RunFirmwareCommand(const RunSettings& settings, const RunArguments& arguments);

}  // namespace mkii::cli
