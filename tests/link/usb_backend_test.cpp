// SPDX-License-Identifier: GPL-3.0-or-later
// Choosing the USB backend, and the libusb backend on a machine without an emulator.

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>

#include "link/emulator_device.h"
#include "link/libusb_access.h"
#include "link/usb_access.h"
#include "sim/emulator/simulated_usb.h"
#include "tests/link/link_test_support.h"

namespace mkii {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ChoiceCase {
  const char* variable;  // "" for unset
  const char* backend;
};

TEST(UsbBackendChoiceTest, EnvironmentPicksSimulatorOrLibusb) {
  const ChoiceCase cases[] = {{"", "libusb"}, {"sim", "sim"}, {"libusb", "libusb"}, {"SIM", "libusb"}};
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.variable);
    testing::ScopedEnvironment choice("MKII_USB", c.variable);
    EXPECT_EQ(usb::UsbBackendName(), c.backend);
  }
}

TEST(UsbBackendChoiceTest, SimulatorIsCreatedForSimAndAnInstalledFactoryWins) {
  testing::ScopedEnvironment choice("MKII_USB", "sim");
  // Only the simulator knows its own unplugged status; libusb would give the generic text.
  const std::string generic = usb::CommonStatusText(sim::kStatusDeviceUnplugged);
  EXPECT_NE(usb::CreateUsbAccess()->StatusText(sim::kStatusDeviceUnplugged), generic);

  bool used = false;
  usb::InstallUsbAccessFactory([&used] {
    used = true;
    return usb::CreateLibusbAccess();
  });
  EXPECT_EQ(usb::UsbBackendName(), "installed");
  EXPECT_EQ(usb::CreateUsbAccess()->StatusText(sim::kStatusDeviceUnplugged), generic);
  EXPECT_TRUE(used);
  usb::InstallUsbAccessFactory({});
  EXPECT_EQ(usb::UsbBackendName(), "sim");
}

TEST(UsbBackendChoiceTest, RegisteredBackendIsChosenByItsName) {
  bool used = false;
  usb::RegisterUsbBackend("test-backend", [&used] {
    used = true;
    return usb::CreateLibusbAccess();
  });
  testing::ScopedEnvironment choice("MKII_USB", "test-backend");
  EXPECT_EQ(usb::UsbBackendName(), "test-backend");
  EXPECT_NE(usb::CreateUsbAccess(), nullptr);
  EXPECT_TRUE(used);
  const auto names = usb::UsbBackendNames();
  EXPECT_NE(std::ranges::find(names, "sim"), names.end()) << "the simulator registered itself";
  usb::RegisterUsbBackend("test-backend", [] { return sim::CreateSimulatedUsbAccess(); });
}

TEST(UsbBackendChoiceTest, UnknownChoiceIsSaidOnStdout) {
  testing::ScopedEnvironment choice("MKII_USB", "simulator");
  ::testing::internal::CaptureStdout();
  EXPECT_NE(usb::CreateUsbAccess(), nullptr);
  std::fflush(stdout);
  const std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("MKII_USB=simulator is not a known USB backend"), std::string::npos);
  EXPECT_NE(said.find("\"sim\""), std::string::npos) << said;
}

TEST(LibusbStatusTest, ErrorsMapToStatusesWhoseTextsNameThem) {
  EXPECT_EQ(usb::StatusFromLibusbError(LIBUSB_SUCCESS), usb::kSuccess);
  EXPECT_EQ(usb::StatusFromLibusbError(LIBUSB_ERROR_TIMEOUT), usb::kTimeout);
  const int errors[] = {LIBUSB_ERROR_IO, LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_PIPE,
                        LIBUSB_ERROR_OTHER};
  for (int error : errors) {
    SCOPED_TRACE(libusb_error_name(error));
    const usb::Status status = usb::StatusFromLibusbError(error);
    EXPECT_NE(status, usb::kNotReady);
    EXPECT_NE(usb::LibusbStatusText(status).find(libusb_error_name(error)), std::string::npos);
  }
  EXPECT_EQ(usb::LibusbStatusText(usb::kTimeout), usb::CommonStatusText(usb::kTimeout));
}

TEST(LibusbAccessTest, UnknownDeviceIsRefusedWithoutTouchingUsb) {
  const auto access = usb::CreateLibusbAccess();
  uint8_t buffer[8] = {};
  uint32_t transferred = 99;
  const usb::Status status =
      access->Transfer(1, 0x82, usb::TransferDirection::Read, buffer, sizeof buffer, transferred, 10);
  EXPECT_EQ(status, usb::StatusFromLibusbError(LIBUSB_ERROR_NO_DEVICE));
  EXPECT_EQ(transferred, 0u);
  usb::DeviceInfo info;
  EXPECT_NE(access->GetDeviceInfo(1, info), usb::kSuccess);
}

// This machine has no emulator (and may have no USB at all): the default backend starts or
// fails cleanly, finds nothing, and the link stays not ready after the full wait.
TEST(LibusbAccessTest, LinkWithoutEmulatorIsNotReadyAfterTheWait) {
  testing::ScopedEnvironment choice("MKII_USB", "");
  const auto start = Clock::now();
  EmulatorDevice* device = GetEmulatorDevice();
  const auto took = Clock::now() - start;
  ASSERT_NE(device, nullptr);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(device->IsReady());
  uint8_t frame[11] = {0x1B};
  uint32_t count = 99;
  EXPECT_EQ(device->BulkWrite(frame, sizeof frame, count), usb::kNotReady);
  EXPECT_EQ(device->BulkRead(frame, sizeof frame, count, 100), usb::kNotReady);
  EXPECT_EQ(count, 0u);
  const auto releaseStart = Clock::now();
  ReleaseEmulatorDevice();
  EXPECT_LT(Clock::now() - releaseStart, 1s) << "the event thread stops promptly";
}

TEST(LibusbAccessTest, InitAndUninitCanRepeat) {
  const auto access = usb::CreateLibusbAccess();
  for (int round = 0; round < 3; ++round) {
    const usb::Status status = access->Init(usb::MatchEntry{}, usb::DeviceListener{});
    if (status != usb::kSuccess) {
      GTEST_SKIP() << "libusb cannot start here: " << access->StatusText(status);
    }
    access->Uninit();
  }
}

}  // namespace
}  // namespace mkii
