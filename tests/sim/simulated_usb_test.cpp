// SPDX-License-Identifier: GPL-3.0-or-later
// The USB backend over the bench: attach from its own thread, transfers, unplugging.

#include "sim/emulator/simulated_usb.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "link/frame.h"
#include "sim/emulator/bench.h"
#include "sim/emulator/protocol_codes.h"
#include "sim/emulator/wire.h"

namespace mkii::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records the notifications a link would get.
class Notifications {
 public:
  usb::DeviceListener Listener() {
    return {[this](usb::DeviceHandle handle, const usb::DeviceInfo& info) {
              std::lock_guard lock(mutex_);
              attached_.push_back(handle);
              infos_.push_back(info);
              threads_.push_back(std::this_thread::get_id());
              changed_.notify_all();
              return accept_.load();
            },
            [this](usb::DeviceHandle handle) {
              std::lock_guard lock(mutex_);
              detached_.push_back(handle);
              changed_.notify_all();
            }};
  }
  bool WaitAttached(size_t count, std::chrono::milliseconds timeout = 2s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return attached_.size() >= count; });
  }
  bool WaitDetached(size_t count, std::chrono::milliseconds timeout = 2s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return detached_.size() >= count; });
  }
  usb::DeviceHandle Attached(size_t i) {
    std::lock_guard lock(mutex_);
    return attached_.at(i);
  }
  usb::DeviceInfo Info(size_t i) {
    std::lock_guard lock(mutex_);
    return infos_.at(i);
  }
  std::thread::id Thread(size_t i) {
    std::lock_guard lock(mutex_);
    return threads_.at(i);
  }
  size_t AttachCount() {
    std::lock_guard lock(mutex_);
    return attached_.size();
  }
  usb::DeviceHandle Detached(size_t i) {
    std::lock_guard lock(mutex_);
    return detached_.at(i);
  }
  void Decline() { accept_ = false; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<usb::DeviceHandle> attached_;
  std::vector<usb::DeviceInfo> infos_;
  std::vector<std::thread::id> threads_;
  std::vector<usb::DeviceHandle> detached_;
  std::atomic<bool> accept_{true};
};

class SimulatedUsbTest : public ::testing::Test {
 protected:
  void SetUp() override { Bench::Instance().Reset(); }
  void TearDown() override {
    usb_->Uninit();
    Bench::Instance().Reset();
  }

  void Init(usb::MatchEntry match = {}) { ASSERT_EQ(usb_->Init(match, notifications_.Listener()), usb::kSuccess); }

  usb::Status Write(usb::DeviceHandle device, const std::vector<uint8_t>& frame) {
    uint32_t transferred = 0;
    auto bytes = frame;
    const auto status = usb_->Transfer(device, kBulkOutPipe, usb::TransferDirection::Write, bytes.data(),
                                       static_cast<uint32_t>(bytes.size()), transferred, 2000);
    if (status == usb::kSuccess) {
      EXPECT_EQ(transferred, frame.size());
    }
    return status;
  }
  usb::Status Read(usb::DeviceHandle device, std::vector<uint8_t>& buffer, uint32_t timeoutMs) {
    uint32_t transferred = 0;
    const auto status = usb_->Transfer(device, kBulkInPipe, usb::TransferDirection::Read, buffer.data(),
                                       static_cast<uint32_t>(buffer.size()), transferred, timeoutMs);
    buffer.resize(transferred);
    return status;
  }

  std::unique_ptr<usb::UsbAccess> usb_ = CreateSimulatedUsbAccess();
  Notifications notifications_;
};

// The bulk-in pipe is first in, first out: a break event raised while a slow reply is on its
// way follows that reply, or the host would drop it as not the reply it waits for.
TEST(BulkInQueue, AFrameNeverOvertakesOneQueuedBeforeIt) {
  BulkInQueue queue;
  FrameCounters counters;
  const auto now = Clock::now();
  queue.Enqueue(now + std::chrono::milliseconds(5), {'r'});
  queue.Enqueue(now, {'e'});
  EXPECT_FALSE(queue.HasFrameDue(now + std::chrono::milliseconds(4)));
  std::array<uint8_t, 1> byte{};
  for (const uint8_t expected : {'r', 'e'}) {
    ASSERT_TRUE(queue.HasFrameDue(now + std::chrono::milliseconds(5)));
    EXPECT_EQ(queue.Deliver(byte, counters).result, ReadOutcome::Result::Frame);
    EXPECT_EQ(byte[0], expected);
  }
}

TEST_F(SimulatedUsbTest, AttachesFromItsOwnThreadWithTheEmulatorsPipes) {
  Init();
  ASSERT_TRUE(notifications_.WaitAttached(1));
  EXPECT_NE(notifications_.Thread(0), std::this_thread::get_id());
  const auto info = notifications_.Info(0);
  EXPECT_EQ(info.vendorId, 0x03EB);
  EXPECT_EQ(info.productId, 0x2103);
  EXPECT_EQ(info.interfaceNumber, 0);
  EXPECT_EQ(info.alternateSetting, 0);
  ASSERT_EQ(info.pipes.size(), 3u);
  EXPECT_EQ(info.pipes[0].type, usb::PipeType::Control);
  EXPECT_EQ(info.pipes[1].number, 0x02u);
  EXPECT_EQ(info.pipes[1].direction, usb::PipeDirection::Out);
  EXPECT_EQ(info.pipes[2].number, 0x82u);
  EXPECT_EQ(info.pipes[2].direction, usb::PipeDirection::In);
  EXPECT_EQ(info.pipes[2].maxPacketSize, 64u);
  EXPECT_EQ(info.serialNumber, Bench::Instance().Emulator().SerialNumber());
  usb::DeviceInfo again;
  EXPECT_EQ(usb_->GetDeviceInfo(notifications_.Attached(0), again), usb::kSuccess);
  EXPECT_EQ(again.serialNumber, info.serialNumber);
}

TEST_F(SimulatedUsbTest, ASignOnExchangeGoesThroughTheBulkPipes) {
  Init();
  ASSERT_TRUE(notifications_.WaitAttached(1));
  const auto device = notifications_.Attached(0);
  ASSERT_EQ(Write(device, EncodeFrame(0, std::vector<uint8_t>{kCmndSignOn})), usb::kSuccess);
  std::vector<uint8_t> buffer(100);
  ASSERT_EQ(Read(device, buffer, 1000), usb::kSuccess);
  const auto frame = DecodeFrame(buffer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->sequence, 0);
  EXPECT_EQ(frame->body[0], kRspSignOn);
  EXPECT_EQ(Bench::Instance().Emulator().CommandLog().size(), 1u);
}

// As libusb does: a reply longer than the buffer is LIBUSB_ERROR_OVERFLOW with the buffer
// full, never a short frame reported as success; a write rule fails the write itself.
TEST_F(SimulatedUsbTest, OverflowingReadsAndFailedWritesAreFailedTransfers) {
  Init();
  ASSERT_TRUE(notifications_.WaitAttached(1));
  const auto device = notifications_.Attached(0);
  ASSERT_EQ(Write(device, EncodeFrame(0, std::vector<uint8_t>{kCmndSignOn})), usb::kSuccess);
  std::vector<uint8_t> small(20);
  EXPECT_EQ(Read(device, small, 1000), kStatusOverflow);
  EXPECT_EQ(small.size(), 20u);
  EXPECT_EQ(Bench::Instance().Emulator().Counters().overflowedReads, 1u);
  EXPECT_NE(usb_->StatusText(kStatusOverflow).find("overflow"), std::string::npos);

  auto& emulator = Bench::Instance().Emulator();
  emulator.AddFaultRule(FaultRule::FailWrite().OnCommand(kCmndGetParameter));
  emulator.AddFaultRule(FaultRule::FailWrite(usb::kTimeout).OnCommand(kCmndGetParameter));
  emulator.ClearLog();
  const auto query = EncodeFrame(1, std::vector<uint8_t>{kCmndGetParameter, kParHwVersion});
  EXPECT_EQ(Write(device, query), kStatusWriteFailed);
  EXPECT_EQ(Write(device, query), usb::kTimeout);
  EXPECT_EQ(Write(device, EncodeFrame(2, std::vector<uint8_t>{kCmndSignOn})), usb::kSuccess);
  ASSERT_EQ(emulator.CommandLog().size(), 1u) << "failed writes never reach the emulator";
  EXPECT_EQ(emulator.CommandLog()[0].Code(), kCmndSignOn);
}

TEST_F(SimulatedUsbTest, ReadTimesOutAfterTheCallersTimeOut) {
  Init();
  ASSERT_TRUE(notifications_.WaitAttached(1));
  std::vector<uint8_t> buffer(64);
  const auto start = Clock::now();
  EXPECT_EQ(Read(notifications_.Attached(0), buffer, 200), usb::kTimeout);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 2s);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(usb_->StatusText(usb::kTimeout), usb::CommonStatusText(usb::kTimeout));
}

// The read run control waits in: it delivers what arrives, and ends as a time-out once its
// interrupt is set (before or during the wait) without taking a frame.
TEST_F(SimulatedUsbTest, AnInterruptibleReadEndsOnItsInterruptAndLeavesTheInputQueued) {
  Init();
  ASSERT_TRUE(notifications_.WaitAttached(1));
  const auto device = notifications_.Attached(0);
  auto& emulator = Bench::Instance().Emulator();
  ManualResetEvent interrupt;
  std::vector<uint8_t> buffer(64);
  uint32_t transferred = 0;
  const auto read = [&](uint32_t timeoutMs) {
    return usb_->InterruptibleRead(device, kBulkInPipe, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                   transferred, timeoutMs, interrupt);
  };

  emulator.SendBreakEvent(0x40);
  EXPECT_EQ(read(1000), usb::kSuccess);
  EXPECT_EQ(PeekSequence(std::span(buffer).first(transferred)), kEventSequence);

  emulator.SendBreakEvent(0x40);
  interrupt.Set();
  EXPECT_EQ(read(1000), usb::kTimeout);
  EXPECT_EQ(emulator.QueuedFrames(), 1u);
  emulator.DiscardQueuedFrames();

  interrupt.Reset();
  auto setter = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(50ms);
    interrupt.Set();
  });
  const auto start = Clock::now();
  EXPECT_EQ(read(30000), usb::kTimeout);
  EXPECT_LT(Clock::now() - start, 10s) << "the interrupt did not end the wait";
  setter.get();
}

TEST_F(SimulatedUsbTest, RefusesEmptyTransfersAndWrongPipes) {
  Init();
  ASSERT_TRUE(notifications_.WaitAttached(1));
  const auto device = notifications_.Attached(0);
  uint8_t byte = 0;
  uint32_t transferred = 7;
  EXPECT_EQ(usb_->Transfer(device, kBulkInPipe, usb::TransferDirection::Read, &byte, 0, transferred, 10),
            usb::kInvalidParameter);
  EXPECT_EQ(transferred, 0u);
  EXPECT_EQ(usb_->Transfer(device, kBulkInPipe, usb::TransferDirection::Read, nullptr, 4, transferred, 10),
            usb::kInvalidParameter);
  EXPECT_EQ(usb_->Transfer(device, kBulkInPipe, usb::TransferDirection::Write, &byte, 1, transferred, 10),
            kStatusNoSuchPipe);
  EXPECT_EQ(usb_->Transfer(device + 100, kBulkInPipe, usb::TransferDirection::Read, &byte, 1, transferred, 10),
            kStatusUnknownDevice);
  EXPECT_FALSE(usb_->StatusText(kStatusNoSuchPipe).empty());
}

TEST_F(SimulatedUsbTest, LateAttachComesThatLongAfterInit) {
  Bench::Instance().SetAttachDelay(300ms);
  const auto start = Clock::now();
  Init();
  EXPECT_FALSE(notifications_.WaitAttached(1, 100ms));
  ASSERT_TRUE(notifications_.WaitAttached(1, 3s));
  EXPECT_GE(Clock::now() - start, 290ms);
}

TEST_F(SimulatedUsbTest, NoEmulatorUntilOneIsPluggedIn) {
  Bench::Instance().UnplugAll();
  Init();
  EXPECT_FALSE(notifications_.WaitAttached(1, 100ms));
  Bench::Instance().Replug(0);
  ASSERT_TRUE(notifications_.WaitAttached(1));
}

TEST_F(SimulatedUsbTest, UnplugDetachesAndFailsTransfersUntilReplugged) {
  Init();
  ASSERT_TRUE(notifications_.WaitAttached(1));
  const auto first = notifications_.Attached(0);
  Bench::Instance().Unplug(0);
  ASSERT_TRUE(notifications_.WaitDetached(1));
  EXPECT_EQ(notifications_.Detached(0), first);
  const auto status = Write(first, EncodeFrame(1, std::vector<uint8_t>{kCmndReadPc}));
  EXPECT_EQ(status, kStatusDeviceUnplugged);
  EXPECT_NE(usb_->StatusText(status).find("unplugged"), std::string::npos);

  Bench::Instance().Replug(0);
  ASSERT_TRUE(notifications_.WaitAttached(2));
  const auto second = notifications_.Attached(1);
  EXPECT_NE(second, first);
  EXPECT_EQ(Write(first, EncodeFrame(2, std::vector<uint8_t>{kCmndReadPc})), kStatusDeviceUnplugged);
  EXPECT_EQ(Write(second, EncodeFrame(3, std::vector<uint8_t>{kCmndReadPc})), usb::kSuccess);
  std::vector<uint8_t> buffer(15);
  EXPECT_EQ(Read(second, buffer, 1000), usb::kSuccess);
}

TEST_F(SimulatedUsbTest, UnplugReleasesAWaitingRead) {
  Init();
  ASSERT_TRUE(notifications_.WaitAttached(1));
  std::thread unplugger([] {
    std::this_thread::sleep_for(100ms);
    Bench::Instance().Unplug(0);
  });
  std::vector<uint8_t> buffer(64);
  const auto start = Clock::now();
  EXPECT_EQ(Read(notifications_.Attached(0), buffer, 5000), kStatusDeviceUnplugged);
  EXPECT_LT(Clock::now() - start, 3s);
  unplugger.join();
}

TEST_F(SimulatedUsbTest, ASecondEmulatorAttachesToo) {
  const size_t second = Bench::Instance().Plug(DefaultDeviceProfile(), "0700000000AB");
  Init();
  ASSERT_TRUE(notifications_.WaitAttached(2));
  EXPECT_EQ(notifications_.Info(1).serialNumber, "0700000000AB");
  EXPECT_EQ(Bench::Instance().Emulator(second).SerialBytes()[5], 0xAB);
  EXPECT_THROW(Bench::Instance().Plug(DefaultDeviceProfile(), "not hex"), std::invalid_argument);
}

TEST_F(SimulatedUsbTest, TheSerialNumberOfTheMatchSelectsTheEmulator) {
  Bench::Instance().Plug(DefaultDeviceProfile(), "0700000000CD");
  usb::MatchEntry match;
  match.serialNumber = "0700000000CD";
  Init(match);
  ASSERT_TRUE(notifications_.WaitAttached(1));
  EXPECT_FALSE(notifications_.WaitAttached(2, 100ms));
  EXPECT_EQ(notifications_.Info(0).serialNumber, "0700000000CD");
}

TEST_F(SimulatedUsbTest, ADeclinedDeviceCannotBeUsed) {
  notifications_.Decline();
  Init();
  ASSERT_TRUE(notifications_.WaitAttached(1));
  // The backend learns of the refusal when the notification returns, a moment after it was seen.
  const auto frame = EncodeFrame(0, std::vector<uint8_t>{kCmndSignOn});
  usb::Status status = usb::kSuccess;
  for (int attempt = 0; attempt < 200 && status != kStatusUnknownDevice; ++attempt) {
    status = Write(notifications_.Attached(0), frame);
    if (status != kStatusUnknownDevice) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(status, kStatusUnknownDevice);
}

TEST_F(SimulatedUsbTest, NoNotificationAfterUninit) {
  Init();
  ASSERT_TRUE(notifications_.WaitAttached(1));
  usb_->Uninit();
  Bench::Instance().Plug();
  Bench::Instance().Unplug(0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(notifications_.AttachCount(), 1u);
  EXPECT_FALSE(notifications_.WaitDetached(1, 10ms));
  uint8_t byte = 0;
  uint32_t transferred = 0;
  EXPECT_EQ(
      usb_->Transfer(notifications_.Attached(0), kBulkInPipe, usb::TransferDirection::Read, &byte, 1, transferred, 10),
      kStatusNotInitialised);
}

TEST_F(SimulatedUsbTest, ResetGivesOneFreshEmulator) {
  auto& bench = Bench::Instance();
  bench.Plug();
  bench.Emulator().AddFaultRule(FaultRule::DropReply().Always());
  bench.SetAttachDelay(1s);
  bench.Reset();
  EXPECT_EQ(bench.Count(), 1u);
  EXPECT_TRUE(bench.IsPlugged(0));
  EXPECT_EQ(bench.Emulator().PendingFaultRules(), 0u);
  EXPECT_EQ(bench.AttachDelay(), kDefaultAttachDelay);
  EXPECT_THROW(bench.Emulator(1), std::out_of_range);
}

}  // namespace
}  // namespace mkii::sim
