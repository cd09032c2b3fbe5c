// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Test fixture for everything that crosses the link: the simulated emulator as the USB
// backend, a fresh bench per test, a host window that collects report lines, and the
// agent's table from GetYGR.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/device_profiles.h"
#include "link/emulator_device.h"
#include "link/usb_access.h"
#include "mkii/debug_agent.h"
#include "sim/emulator/bench.h"
#include "sim/emulator/simulated_emulator.h"
#include "sim/emulator/simulated_usb.h"

namespace mkii::testing {

// Report lines sent to a host window owned by the thread that made it.
class ReportLines {
 public:
  ReportLines();
  ~ReportLines();
  ReportLines(const ReportLines&) = delete;
  ReportLines& operator=(const ReportLines&) = delete;

  uint32_t window() const { return window_; }
  std::vector<std::string> Take();  // the lines so far, emptied

 private:
  uint32_t window_;
  std::vector<std::string> lines_;
};

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  sim::Bench& bench() { return sim::Bench::Instance(); }
  sim::SimulatedEmulator& emulator() { return bench().Emulator(); }
  DebugAgentTable& agent() { return table_; }
  // The descriptor block of the bench's default part (ATmega128).
  std::array<uint8_t, kDeviceDescriptorBlockSize> Descriptor();
  // Commands the emulator saw since the last ClearLog.
  std::vector<sim::LoggedCommand> Commands() { return emulator().CommandLog(); }
  void ConnectOrFail();

  ReportLines reports_;

 private:
  DebugAgentTable table_{};
};

std::string NotReadyLine();

}  // namespace mkii::testing
