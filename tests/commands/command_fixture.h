// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Command tests run against the simulated emulator: a fresh bench, the device released
// between tests, and the report lines captured by a host window on the test thread.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/device_descriptor.h"
#include "commands/host_report.h"
#include "devices/device_profiles.h"
#include "link/emulator_device.h"
#include "link/usb_access.h"
#include "platform/host_window.h"
#include "sim/emulator/bench.h"
#include "sim/emulator/simulated_usb.h"

namespace mkii::testing {

inline intptr_t RecordLine(void* context, uint32_t, uint32_t, const char* text) {
  static_cast<std::vector<std::string>*>(context)->push_back(text);
  return 1;
}

// Captures every report line sent while it lives.
class ReportCapture {
 public:
  ReportCapture() : window_(MkiiCreateHostWindow(RecordLine, &lines_)) { SetHostReportTarget({window_, 0x0401, 7}); }
  ~ReportCapture() {
    SetHostReportTarget({});
    MkiiDestroyHostWindow(window_);
  }
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;

  std::vector<std::string>& Lines() { return lines_; }

 private:
  std::vector<std::string> lines_;
  uint32_t window_;
};

inline void UseSimulatedEmulator() { usb::InstallUsbAccessFactory(sim::CreateSimulatedUsbAccess); }

// The line a failed transfer reports.
inline std::string TransferLine(usb::Status status) { return Stat2Str(status) + "\r\n"; }

class CommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { UseSimulatedEmulator(); }

  void SetUp() override {
    ReleaseEmulatorDevice();
    DestroyFlashPageCache();
    sim::Bench::Instance().Reset();
    Emulator().PrepareSession();  // these tests exercise single commands, not the start-up
  }

  void TearDown() override {
    ReleaseEmulatorDevice();
    DestroyFlashPageCache();
  }

  static sim::SimulatedEmulator& Emulator() { return sim::Bench::Instance().Emulator(); }

  // The default part's descriptor stored and sent, so the page cache exists.
  static void SendDefaultDescriptor() {
    StoreDeviceDescriptor(BuildDeviceDescriptorBlock(DefaultDeviceProfile()));
    ASSERT_EQ(SetDeviceDescriptor(GetStoredDeviceDescriptor()), kStatusOk);
    Emulator().ClearLog();
  }

  // Bodies of the commands the emulator saw since the last ClearLog.
  static std::vector<std::vector<uint8_t>> SentBodies() {
    std::vector<std::vector<uint8_t>> bodies;
    for (const auto& command : Emulator().CommandLog()) bodies.push_back(command.body);
    return bodies;
  }

  ReportCapture report_;
};

}  // namespace mkii::testing
