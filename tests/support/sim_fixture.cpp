// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/sim_fixture.h"

#include "agent/run_state.h"
#include "commands/device_descriptor.h"
#include "platform/host_window.h"

namespace mkii::testing {
namespace {

intptr_t Collect(void* context, uint32_t, uint32_t, const char* text) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(text);
  return 1;
}

}  // namespace

ReportLines::ReportLines() : window_(MkiiCreateHostWindow(Collect, &lines_)) {}

ReportLines::~ReportLines() { MkiiDestroyHostWindow(window_); }

std::vector<std::string> ReportLines::Take() { return std::exchange(lines_, {}); }

void SimulatorTest::SetUp() {
  // The agent's process-wide state as a freshly loaded agent has it, whatever the test
  // before left behind (a breakpoint handle counter, a run state, a page cache).
  Breaks() = {};
  SetTargetRunState(kTargetIdle);
  DestroyFlashPageCache();
  ReleaseEmulatorDevice();
  usb::InstallUsbAccessFactory(sim::CreateSimulatedUsbAccess);
  bench().Reset();
  table_ = {};
  table_.HostWindow = reports_.window();
  table_.ReportMessageId = 0x8000;
  GetYGR(&table_);
}

void SimulatorTest::TearDown() {
  ReleaseEmulatorDevice();
  // The next test starts as a new process would, also when all run in one process.
  ClearUnnumberedBreaks();
  usb::InstallUsbAccessFactory({});
  DebugAgentTable quiet{};
  GetYGR(&quiet);
}

std::array<uint8_t, kDeviceDescriptorBlockSize> SimulatorTest::Descriptor() {
  return BuildDeviceDescriptorBlock(emulator().Profile());
}

void SimulatorTest::ConnectOrFail() {
  const auto block = Descriptor();
  ASSERT_EQ(agent().Connect(block.data()), 0);
  emulator().ClearLog();
  reports_.Take();
}

std::string NotReadyLine() { return Stat2Str(usb::kNotReady) + "\r\n"; }

}  // namespace mkii::testing
