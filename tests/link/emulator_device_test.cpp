// SPDX-License-Identifier: GPL-3.0-or-later
// The link's lifecycle against the simulated emulator: set-up and its wait, attach and
// detach while connected, two emulators, argument checks, release and set-up anew.

#include "link/emulator_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/host_window.h"
#include "sim/emulator/bench.h"
#include "sim/emulator/protocol_codes.h"
#include "sim/emulator/simulated_usb.h"
#include "tests/link/link_test_support.h"

namespace mkii {
namespace {

using namespace std::chrono_literals;
using testing::SignsOn;
using testing::WaitUntil;
using Clock = std::chrono::steady_clock;

class EmulatorDeviceTest : public testing::SimulatedLinkTest {
 protected:
  sim::Bench& bench = sim::Bench::Instance();
};

// Refused transfers: a missing buffer or a zero size, and while the link is not ready any
// transfer at all. A refusal reports no bytes.
void ExpectAllTransfersRefusedWith(EmulatorDevice& device, usb::Status expected) {
  uint8_t bytes[16] = {0x1B, 2, 3};
  struct Case {
    const char* what;
    uint8_t* buffer;
    uint32_t size;
  };
  std::vector<Case> cases = {{"zero size", bytes, 0}, {"no buffer", nullptr, 8}, {"neither", nullptr, 0}};
  if (expected == usb::kNotReady) cases.push_back({"valid arguments", bytes, sizeof bytes});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t count = 99;
    EXPECT_EQ(device.BulkWrite(c.buffer, c.size, count), expected);
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_EQ(device.BulkRead(c.buffer, c.size, count, 100), expected);
    EXPECT_EQ(count, 0u);
  }
}

TEST_F(EmulatorDeviceTest, PluggedEmulatorIsReadyAndAnswers) {
  EmulatorDevice* device = GetEmulatorDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->IsReady());
  EXPECT_EQ(GetEmulatorDevice(), device) << "one instance per process";
  EXPECT_EQ(device->DeviceCount(), 1u);
  EXPECT_TRUE(SignsOn(*device));
  const auto log = bench.Emulator().CommandLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Code(), sim::kCmndSignOn);
}

TEST_F(EmulatorDeviceTest, NoEmulatorWaitsAboutTwoSecondsKeepingHostMessagesFlowing) {
  bench.UnplugAll();
  // A host window of this thread; another thread sends to it during the wait and can only
  // get through when the wait pumps this thread's messages.
  std::atomic<int> delivered{0};
  const uint32_t window = MkiiCreateHostWindow(
      [](void* context, uint32_t, uint32_t, const char*) -> intptr_t {
        static_cast<std::atomic<int>*>(context)->fetch_add(1);
        return 1;
      },
      &delivered);
  std::atomic<Clock::time_point> sendDone{Clock::time_point::max()};
  std::thread sender([&] {
    std::this_thread::sleep_for(300ms);
    MkiiSendMessage(window, 0x401, 0, "status line");
    sendDone = Clock::now();
  });

  const auto start = Clock::now();
  EmulatorDevice* device = GetEmulatorDevice();
  const auto waitEnd = Clock::now();
  sender.join();
  MkiiDestroyHostWindow(window);

  ASSERT_NE(device, nullptr);
  EXPECT_GE(waitEnd - start, 1900ms);
  EXPECT_LT(waitEnd - start, 5s);
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_LT(sendDone.load(), waitEnd) << "the send must have been delivered during the wait";
  EXPECT_FALSE(device->IsReady());
  ExpectAllTransfersRefusedWith(*device, usb::kNotReady);
  EXPECT_NE(Stat2Str(usb::kNotReady).find("not connected"), std::string::npos);
}

TEST_F(EmulatorDeviceTest, LateAttachMakesTheSameLinkReady) {
  bench.SetAttachDelay(2500ms);  // arrives after the set-up has given up waiting
  EmulatorDevice* device = GetEmulatorDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_FALSE(device->IsReady());
  ASSERT_TRUE(WaitUntil([&] { return device->IsReady(); }));
  EXPECT_EQ(GetEmulatorDevice(), device);
  EXPECT_TRUE(SignsOn(*device));
}

TEST_F(EmulatorDeviceTest, UnplugStopsTransfersAndReplugResumesThem) {
  EmulatorDevice* device = GetEmulatorDevice();
  ASSERT_TRUE(SignsOn(*device));

  bench.Unplug(0);
  ASSERT_TRUE(WaitUntil([&] { return !device->IsReady(); }));
  EXPECT_EQ(device->DeviceCount(), 0u);
  EXPECT_EQ(device->CurrentDeviceHandle(), 0u);
  ExpectAllTransfersRefusedWith(*device, usb::kNotReady);

  bench.Replug(0);
  ASSERT_TRUE(WaitUntil([&] { return device->IsReady(); }));
  EXPECT_EQ(device->DeviceCount(), 1u);
  EXPECT_TRUE(SignsOn(*device));
}

TEST_F(EmulatorDeviceTest, ArgumentsAreCheckedOnlyOnceTheLinkIsReady) {
  EmulatorDevice* device = GetEmulatorDevice();
  ASSERT_TRUE(device->IsReady());
  bench.Emulator().QueueRawFrame({0x1B, 0x00});  // a refused read must leave it waiting
  ExpectAllTransfersRefusedWith(*device, usb::kInvalidParameter);
  EXPECT_EQ(bench.Emulator().QueuedFrames(), 1u);
  const sim::FrameCounters counters = bench.Emulator().Counters();
  EXPECT_EQ(counters.decoded + counters.Dropped(), 0u) << "no refused write may reach the emulator";
}

TEST_F(EmulatorDeviceTest, SecondEmulatorIsListedButNotUsed) {
  bench.Plug();
  EmulatorDevice* device = GetEmulatorDevice();
  ASSERT_TRUE(WaitUntil([&] { return device->DeviceCount() == 2; }));
  EXPECT_TRUE(SignsOn(*device));
  EXPECT_EQ(bench.Emulator(0).CommandLog().size(), 1u);
  EXPECT_TRUE(bench.Emulator(1).CommandLog().empty());
}

class EmulatorDeviceUnplugEitherTest : public EmulatorDeviceTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(EmulatorDeviceUnplugEitherTest, UnpluggingEitherOfTwoStopsTheLink) {
  bench.Plug();
  EmulatorDevice* device = GetEmulatorDevice();
  ASSERT_TRUE(WaitUntil([&] { return device->DeviceCount() == 2; }));
  ASSERT_TRUE(device->IsReady());
  bench.Unplug(GetParam());
  ASSERT_TRUE(WaitUntil([&] { return device->DeviceCount() == 1; }));
  EXPECT_FALSE(device->IsReady());
  ExpectAllTransfersRefusedWith(*device, usb::kNotReady);
}

INSTANTIATE_TEST_SUITE_P(InUseAndListed, EmulatorDeviceUnplugEitherTest, ::testing::Values(0u, 1u));

TEST_F(EmulatorDeviceTest, ReplugAfterTheUsedOneLeftKeepsHandleAndPipesOfOneDevice) {
  bench.Plug();
  EmulatorDevice* device = GetEmulatorDevice();
  ASSERT_TRUE(WaitUntil([&] { return device->DeviceCount() == 2; }));
  bench.Unplug(0);  // the one in use; the second stays listed
  ASSERT_TRUE(WaitUntil([&] { return device->DeviceCount() == 1; }));
  bench.Replug(0);  // the link takes the first listed one, which is the second emulator
  ASSERT_TRUE(WaitUntil([&] { return device->IsReady(); }));
  EXPECT_TRUE(SignsOn(*device));
  EXPECT_EQ(bench.Emulator(1).CommandLog().size(), 1u) << "transfers go where the pipes came from";
  EXPECT_EQ(bench.Emulator(0).CommandLog().size(), 0u);
}

TEST_F(EmulatorDeviceTest, ReleaseThenSetUpAnewWithItsWait) {
  EmulatorDevice* first = GetEmulatorDevice();
  ASSERT_TRUE(SignsOn(*first));
  ReleaseEmulatorDevice();

  bench.UnplugAll();
  const auto start = Clock::now();
  EmulatorDevice* second = GetEmulatorDevice();
  EXPECT_GE(Clock::now() - start, 1900ms) << "a new set-up waits for the attach again";
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->IsReady());

  bench.Replug(0);
  ASSERT_TRUE(WaitUntil([&] { return second->IsReady(); }));
  EXPECT_TRUE(SignsOn(*second));
}

TEST_F(EmulatorDeviceTest, ReleaseAskedForDuringTheWaitHappensAfterIt) {
  bench.UnplugAll();
  const uint32_t window = MkiiCreateHostWindow(
      [](void*, uint32_t, uint32_t, const char*) -> intptr_t {
        ReleaseEmulatorDevice();  // a host disconnecting while the link is still being set up
        return 0;
      },
      nullptr);
  std::thread sender([&] {
    std::this_thread::sleep_for(200ms);
    MkiiSendMessage(window, 0x401, 0, "disconnect");
  });
  EXPECT_EQ(GetEmulatorDevice(), nullptr);
  sender.join();
  MkiiDestroyHostWindow(window);

  bench.Replug(0);
  EmulatorDevice* device = GetEmulatorDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return device->IsReady(); }));
}

// Transfers on one thread while the emulator comes and goes on another: every result is a
// clean status (run under ThreadSanitizer, this is the check of the link's locking).
TEST_F(EmulatorDeviceTest, TransfersRaceWithUnplugAndReplugCleanly) {
  EmulatorDevice* device = GetEmulatorDevice();
  ASSERT_TRUE(device->IsReady());
  std::atomic<bool> done{false};
  std::thread plugger([&] {
    for (int round = 0; round < 20; ++round) {
      bench.Unplug(0);
      std::this_thread::sleep_for(5ms);
      bench.Replug(0);
      std::this_thread::sleep_for(10ms);
    }
    done = true;
  });
  int succeeded = 0;
  while (!done) {
    const testing::Exchange exchange = testing::RunExchange(*device, {sim::kCmndSignOn});
    for (usb::Status status : {exchange.writeStatus, exchange.readStatus}) {
      EXPECT_TRUE(status == usb::kSuccess || status == usb::kNotReady || status == usb::kTimeout ||
                  status == sim::kStatusDeviceUnplugged || status == sim::kStatusUnknownDevice)
          << Stat2Str(status);
    }
    if (exchange.readStatus == usb::kSuccess) ++succeeded;
  }
  plugger.join();
  EXPECT_GT(succeeded, 0);
  EXPECT_TRUE(WaitUntil([&] { return device->IsReady(); }));
}

// A backend that cannot start: the set-up reports it on stdout, the link still exists.
class FailingUsbAccess : public usb::UsbAccess {
 public:
  static constexpr usb::Status kStartFailed = 0x2ABC0001;
  usb::Status Init(const usb::MatchEntry&, usb::DeviceListener) override { return kStartFailed; }
  void Uninit() override {}
  usb::Status GetDeviceInfo(usb::DeviceHandle, usb::DeviceInfo&) override { return kStartFailed; }
  usb::Status Transfer(usb::DeviceHandle, uint32_t, usb::TransferDirection, uint8_t*, uint32_t, uint32_t&,
                       uint32_t) override {
    ADD_FAILURE() << "no transfer may reach a backend that never started";
    return kStartFailed;
  }
  std::string StatusText(usb::Status status) const override {
    return status == kStartFailed ? "no USB here" : usb::CommonStatusText(status);
  }
};

TEST_F(EmulatorDeviceTest, FailedBackendStartIsPrintedAndTransfersAreRefused) {
  usb::InstallUsbAccessFactory([] { return std::make_unique<FailingUsbAccess>(); });
  ::testing::internal::CaptureStdout();
  EmulatorDevice* device = GetEmulatorDevice();
  std::fflush(stdout);
  const std::string output = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(output, "DriverInit: failed to initialize USB driver: error 0x2abc0001 (\"no USB here\")\n");
  EXPECT_FALSE(device->IsReady());
  ExpectAllTransfersRefusedWith(*device, usb::kNotReady);
}

TEST_F(EmulatorDeviceTest, MissingBackendIsPrintedAndEndsTheSetUpAtOnce) {
  usb::InstallUsbAccessFactory([] { return std::unique_ptr<usb::UsbAccess>(); });
  ::testing::internal::CaptureStdout();
  const auto start = Clock::now();
  EmulatorDevice* device = GetEmulatorDevice();
  const auto took = Clock::now() - start;
  std::fflush(stdout);
  const std::string output = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(output, "Error: Could not set driver name to installed, exiting\n");
  EXPECT_LT(took, 1s) << "nothing to wait for without a backend";
  ExpectAllTransfersRefusedWith(*device, usb::kNotReady);
  EXPECT_NE(Stat2Str(usb::kDriverNameFailed).find("could not be started"), std::string::npos);
}

}  // namespace
}  // namespace mkii
