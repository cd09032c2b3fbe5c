// SPDX-License-Identifier: GPL-3.0-or-later
// The libusb backend against a scripted JTAGICE mkII in umockdev's testbed (run under
// umockdev-wrapper): the device is described in sysfs, and an ioctl handler plays its usbdevfs
// side: it takes the host's bulk-out URBs, answers a sign-on with the emulator's reply, leaves
// bulk-in URBs pending until a reply is queued, completes discarded URBs, stalls on request
// and answers ENODEV once the device is gone. A node without access rights is opened by an
// unprivileged child.

#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/exchange.h"
#include "link/emulator_device.h"
#include "link/frame.h"
#include "link/libusb_access.h"
#include "link/usb_access.h"

namespace mkii {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr char kDevicePath[] = "/dev/bus/usb/001/002";
constexpr char kSysPath[] = "/sys/devices/mkii-usb1/1-1";
constexpr uint8_t kBulkOut = 0x02;
constexpr uint8_t kBulkIn = 0x82;

// Device, configuration, interface and the two bulk endpoint descriptors of the emulator.
constexpr char kDescriptors[] =
    "12010002ff000040eb03032100020000"
    "0001"
    "09022000010100800a"
    "0904000002ff000000"
    "07050202400000"
    "07058202400000";

std::string DeviceDescription() {
  const std::string descriptors = kDescriptors;
  return "P: /devices/mkii-usb1/1-1\n"
         "N: bus/usb/001/002\n"  // the node is the ioctl handler's
         "E: SUBSYSTEM=usb\n"
         "E: DEVTYPE=usb_device\n"
         "E: DEVNAME=/dev/bus/usb/001/002\n"
         "E: BUSNUM=001\n"
         "E: DEVNUM=002\n"
         "A: idVendor=03eb\\n\n"
         "A: idProduct=2103\\n\n"
         "A: busnum=1\\n\n"
         "A: devnum=2\\n\n"
         "A: dev=189:1\\n\n"
         "A: bConfigurationValue=1\\n\n"
         "A: speed=12\\n\n"
         "H: descriptors=" +
         descriptors + "\n";
}

// The sign-on reply: code 0x86, the emulator's 15 identification bytes, its device text.
Bytes SignOnReplyBody() {
  Bytes body{kRspSignOn, 0x01, 0xFF, 0x07, 0x06, 0x01, 0xFF, 0x07, 0x06, 0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x01};
  for (char c : std::string("JTAGICE mkII")) body.push_back(static_cast<uint8_t>(c));
  body.push_back(0);
  return body;
}

struct DataUnref {
  void operator()(UMockdevIoctlData* data) const { umockdev_ioctl_data_unref(data); }
};
using DataPtr = std::unique_ptr<UMockdevIoctlData, DataUnref>;

// The emulator's usbdevfs side, called on umockdev's thread.
class ScriptedEmulator {
 public:
  void QueueReply(Bytes frame) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(frame));
    Match();
  }
  void StallNextRead() {
    std::lock_guard lock(mutex_);
    stallNextRead_ = true;
  }
  // As the kernel does at a disconnect: transfers in flight end with -ESHUTDOWN, every
  // later call fails with ENODEV.
  void Vanish() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    for (auto& urb : pendingIn_) {
      Fields(urb).status = -ESHUTDOWN;
      Fields(urb).actual_length = 0;
      done_.push_back(std::move(urb));
    }
    pendingIn_.clear();
  }
  std::vector<Bytes> Written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  bool ReadPending() {
    std::lock_guard lock(mutex_);
    return !pendingIn_.empty();
  }

  gboolean Handle(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(mutex_);
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        DataPtr capabilities(umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr));
        const guint32 value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                              USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        std::memcpy(capabilities->data, &value, sizeof value);
        return Complete(client, 0, 0);
      }
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_DISCONNECT_CLAIM:
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESET:
      case USBDEVFS_SETCONFIGURATION:
        return gone_ ? Complete(client, -1, ENODEV) : Complete(client, 0, 0);
      case USBDEVFS_GETDRIVER:
      case USBDEVFS_IOCTL:
        return Complete(client, -1, ENODATA);  // no kernel driver bound
      case USBDEVFS_SUBMITURB:
        return Submit(client, arg);
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        return Reap(client, arg);
      case USBDEVFS_DISCARDURB:
        return Discard(client, arg);
      default:
        return FALSE;
    }
  }

 private:
  struct Urb {
    DataPtr urb;
    DataPtr buffer;
  };

  static gboolean Complete(UMockdevIoctlClient* client, glong result, gint error) {
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
  }
  static usbdevfs_urb& Fields(const Urb& urb) { return *reinterpret_cast<usbdevfs_urb*>(urb.urb->data); }

  gboolean Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    if (gone_) return Complete(client, -1, ENODEV);
    Urb urb;
    urb.urb.reset(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr));
    const usbdevfs_urb& fields = Fields(urb);
    if (fields.type != USBDEVFS_URB_TYPE_BULK) return Complete(client, -1, EINVAL);
    urb.buffer.reset(umockdev_ioctl_data_resolve(urb.urb.get(), G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                 static_cast<gsize>(fields.buffer_length), nullptr));
    if (fields.endpoint == kBulkOut) {
      Bytes frame(urb.buffer->data, urb.buffer->data + fields.buffer_length);
      written_.push_back(frame);
      if (auto decoded = DecodeFrame(frame); decoded && !decoded->body.empty() && decoded->body[0] == kCmdSignOn) {
        replies_.push_back(EncodeFrame(decoded->sequence, SignOnReplyBody()));
      }
      Fields(urb).actual_length = fields.buffer_length;
      Fields(urb).status = 0;
      done_.push_back(std::move(urb));
    } else if (stallNextRead_) {
      stallNextRead_ = false;
      Fields(urb).actual_length = 0;
      Fields(urb).status = -EPIPE;
      done_.push_back(std::move(urb));
    } else {
      pendingIn_.push_back(std::move(urb));
    }
    Match();
    return Complete(client, 0, 0);
  }

  // Fills pending bulk-in URBs with queued replies.
  void Match() {
    while (!pendingIn_.empty() && !replies_.empty()) {
      Urb urb = std::move(pendingIn_.front());
      pendingIn_.pop_front();
      const Bytes reply = std::move(replies_.front());
      replies_.pop_front();
      const auto count = std::min<size_t>(reply.size(), static_cast<size_t>(Fields(urb).buffer_length));
      std::memcpy(urb.buffer->data, reply.data(), count);
      Fields(urb).actual_length = static_cast<int>(count);
      Fields(urb).status = 0;
      done_.push_back(std::move(urb));
    }
  }

  gboolean Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    if (done_.empty()) return Complete(client, -1, gone_ ? ENODEV : EAGAIN);
    Urb urb = std::move(done_.front());
    done_.pop_front();
    DataPtr pointer(umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr));
    umockdev_ioctl_data_set_ptr(pointer.get(), 0, urb.urb.get());
    return Complete(client, 0, 0);
  }

  gboolean Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
    const auto found = std::find_if(pendingIn_.begin(), pendingIn_.end(),
                                    [&](const Urb& urb) { return urb.urb->client_addr == address; });
    if (found == pendingIn_.end()) return Complete(client, -1, EINVAL);
    Fields(*found).status = -ENOENT;
    Fields(*found).actual_length = 0;
    done_.push_back(std::move(*found));
    pendingIn_.erase(found);
    return Complete(client, 0, 0);
  }

  std::mutex mutex_;
  std::deque<Urb> pendingIn_;
  std::deque<Urb> done_;
  std::deque<Bytes> replies_;
  std::vector<Bytes> written_;
  bool stallNextRead_ = false;
  bool gone_ = false;
};

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer emulator) {
  return static_cast<ScriptedEmulator*>(emulator)->Handle(client);
}

// What the backend announced, waited for from the test thread.
class Announcements {
 public:
  usb::DeviceListener Listener() {
    return {[this](usb::DeviceHandle device, const usb::DeviceInfo&) {
              std::lock_guard lock(mutex_);
              attached_.push_back(device);
              changed_.notify_all();
              return true;
            },
            [this](usb::DeviceHandle device) {
              std::lock_guard lock(mutex_);
              detached_.push_back(device);
              changed_.notify_all();
            }};
  }
  bool WaitForAttach(size_t count) {
    return WaitFor([&] { return attached_.size() >= count; });
  }
  bool WaitForDetach(size_t count) {
    return WaitFor([&] { return detached_.size() >= count; });
  }
  usb::DeviceHandle First() {
    std::lock_guard lock(mutex_);
    return attached_.empty() ? 0 : attached_.front();
  }

 private:
  template <typename Done>
  bool WaitFor(Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 2s, done);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<usb::DeviceHandle> attached_;
  std::vector<usb::DeviceHandle> detached_;
};

class LibusbUmockdev : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed_ = umockdev_testbed_new();  // first: the preload's answers depend on it
    if (!umockdev_in_mock_environment()) GTEST_SKIP() << "not run under umockdev-wrapper";
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), &emulator_);
    ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed_, kDevicePath, handler_, nullptr));
  }
  void TearDown() override {
    backend_.reset();
    if (handler_) g_object_unref(handler_);
    g_object_unref(testbed_);
  }

  void Plug() {
    GError* error = nullptr;
    const bool added = umockdev_testbed_add_from_string(testbed_, DeviceDescription().c_str(), &error);
    ASSERT_TRUE(added) << (error ? error->message : "") << "\n" << DeviceDescription();
  }
  void Unplug() {
    umockdev_testbed_uevent(testbed_, kSysPath, "remove");  // the removal itself sends none
    umockdev_testbed_remove_device(testbed_, kSysPath);
  }
  void Start() {
    backend_ = usb::CreateLibusbAccess();
    ASSERT_EQ(backend_->Init(usb::MatchEntry{}, announced_.Listener()), usb::kSuccess);
  }
  usb::Status Read(Bytes& bytes, uint32_t timeoutMs) {
    std::array<uint8_t, 64> buffer{};
    uint32_t received = 0;
    const usb::Status status = backend_->Transfer(announced_.First(), kBulkIn, usb::TransferDirection::Read,
                                                  buffer.data(), buffer.size(), received, timeoutMs);
    bytes.assign(buffer.begin(), buffer.begin() + received);
    return status;
  }

  UMockdevTestbed* testbed_ = nullptr;
  UMockdevIoctlBase* handler_ = nullptr;
  ScriptedEmulator emulator_;
  Announcements announced_;
  std::unique_ptr<usb::UsbAccess> backend_;
};

TEST_F(LibusbUmockdev, EnumeratesTheEmulatorWithItsTwoBulkPipes) {
  Plug();
  Start();
  ASSERT_TRUE(announced_.WaitForAttach(1));
  usb::DeviceInfo info;
  ASSERT_EQ(backend_->GetDeviceInfo(announced_.First(), info), usb::kSuccess);
  EXPECT_EQ(info.vendorId, 0x03EB);
  EXPECT_EQ(info.productId, 0x2103);
  EXPECT_EQ(info.interfaceNumber, 0);
  ASSERT_EQ(info.pipes.size(), 3u);
  EXPECT_EQ(info.pipes[0].type, usb::PipeType::Control);
  EXPECT_EQ(info.pipes[1].number, kBulkOut);
  EXPECT_EQ(info.pipes[1].direction, usb::PipeDirection::Out);
  EXPECT_EQ(info.pipes[2].number, kBulkIn);
  EXPECT_EQ(info.pipes[2].direction, usb::PipeDirection::In);
  EXPECT_EQ(info.pipes[2].type, usb::PipeType::Bulk);
  EXPECT_EQ(info.pipes[2].maxPacketSize, 64u);
}

// The whole link on libusb: the sign-on frame goes out as one bulk transfer and the
// emulator's reply comes back through the matching read.
TEST_F(LibusbUmockdev, SignOnFrameAndItsReply) {
  Plug();
  usb::InstallUsbAccessFactory(usb::CreateLibusbAccess);
  SetSequenceCounter(7);
  SignOnInfo info;
  EXPECT_EQ(SignOn(&info), kStatusOk);
  EXPECT_EQ(info.deviceId, "JTAGICE mkII");
  EXPECT_EQ(info.header[0], kRspSignOn);
  ReleaseEmulatorDevice();
  usb::InstallUsbAccessFactory({});
  EXPECT_EQ(emulator_.Written(), std::vector<Bytes>{EncodeFrame(7, Bytes{kCmdSignOn})});
}

TEST_F(LibusbUmockdev, ASilentEmulatorTimesOutAndTheNextReadWorks) {
  Plug();
  Start();
  ASSERT_TRUE(announced_.WaitForAttach(1));
  Bytes bytes;
  EXPECT_EQ(Read(bytes, 200), usb::kTimeout);
  EXPECT_FALSE(emulator_.ReadPending()) << "the timed-out transfer was taken back";
  emulator_.QueueReply(EncodeFrame(1, Bytes{kRspOk}));
  EXPECT_EQ(Read(bytes, 1000), usb::kSuccess);
  EXPECT_EQ(bytes, EncodeFrame(1, Bytes{kRspOk}));
}

// The read run control waits in: one transfer that delivers what comes, and that its
// interrupt takes back at once (set before, nothing is submitted at all).
TEST_F(LibusbUmockdev, AnInterruptibleReadDeliversOrIsTakenBackOnItsInterrupt) {
  Plug();
  Start();
  ASSERT_TRUE(announced_.WaitForAttach(1));
  ManualResetEvent interrupt;
  std::array<uint8_t, 64> buffer{};
  uint32_t received = 0;
  const auto read = [&](uint32_t timeoutMs) {
    return backend_->InterruptibleRead(announced_.First(), kBulkIn, buffer.data(), buffer.size(), received, timeoutMs,
                                       interrupt);
  };
  emulator_.QueueReply(EncodeFrame(0xFFFF, Bytes{0xE0, 0x40, 0, 0, 0, 1}));
  EXPECT_EQ(read(1000), usb::kSuccess);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + received), EncodeFrame(0xFFFF, Bytes{0xE0, 0x40, 0, 0, 0, 1}));

  auto setter = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    interrupt.Set();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read(30000), usb::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the interrupt did not end the transfer";
  setter.get();
  EXPECT_FALSE(emulator_.ReadPending()) << "the interrupted transfer was taken back";

  EXPECT_EQ(read(30000), usb::kTimeout);
  EXPECT_FALSE(emulator_.ReadPending());
}

TEST_F(LibusbUmockdev, AStallIsReportedAsSuch) {
  Plug();
  Start();
  ASSERT_TRUE(announced_.WaitForAttach(1));
  emulator_.StallNextRead();
  Bytes bytes;
  const usb::Status status = Read(bytes, 1000);
  EXPECT_EQ(status, usb::StatusFromLibusbError(-9));  // LIBUSB_ERROR_PIPE
  EXPECT_NE(backend_->StatusText(status).find("stall"), std::string::npos) << backend_->StatusText(status);
}

TEST_F(LibusbUmockdev, HotplugAttachAndDetach) {
  Start();
  Plug();
  ASSERT_TRUE(announced_.WaitForAttach(1)) << "arrival announced";
  Unplug();
  EXPECT_TRUE(announced_.WaitForDetach(1)) << "departure announced";
}

TEST_F(LibusbUmockdev, TheDeviceVanishingMidTransferEndsIt) {
  Plug();
  Start();
  ASSERT_TRUE(announced_.WaitForAttach(1));
  auto read = std::async(std::launch::async, [this] {
    Bytes bytes;
    return Read(bytes, 2000);
  });
  std::this_thread::sleep_for(100ms);
  emulator_.Vanish();
  Unplug();
  EXPECT_EQ(read.get(), usb::StatusFromLibusbError(-4));  // LIBUSB_ERROR_NO_DEVICE
  EXPECT_TRUE(announced_.WaitForDetach(1));
}

// A device node the user may not open, as without a udev rule: owned by root, no access for
// others. Root opens anything, so the backend runs in a child that drops to nobody (after the
// testbed exists: the child shares it); the parent reads what the backend printed.
class UnprivilegedBackend {
 public:
  static constexpr int kCannotDrop = 77;

  UnprivilegedBackend() {
    if (pipe(output_) != 0 || pipe(done_) != 0) return;
    child_ = fork();
    if (child_ == 0) RunChild();
    close(output_[1]);
    close(done_[0]);
  }
  UnprivilegedBackend(const UnprivilegedBackend&) = delete;
  UnprivilegedBackend& operator=(const UnprivilegedBackend&) = delete;
  ~UnprivilegedBackend() { Finish(); }

  // What the child printed, read until `wanted` shows or the child ends or 3 s pass.
  std::string ReadUntil(const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (printed_.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{output_[0], POLLIN, 0};
      if (poll(&readable, 1, 100) <= 0) continue;
      char chunk[256];
      const ssize_t count = read(output_[0], chunk, sizeof chunk);
      if (count <= 0) break;
      printed_.append(chunk, static_cast<size_t>(count));
    }
    return printed_;
  }
  // Lets the child stop its backend; its exit code: 0 when nothing was attached.
  int Finish() {
    if (child_ <= 0) return -1;
    close(done_[1]);
    close(output_[0]);
    int status = 0;
    waitpid(child_, &status, 0);
    child_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool Started() const { return child_ > 0; }

 private:
  [[noreturn]] void RunChild() {
    close(output_[0]);
    close(done_[1]);
    dup2(output_[1], STDOUT_FILENO);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    constexpr uid_t kNobody = 65534;
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(kCannotDrop);
    }
    Announcements announced;
    auto backend = usb::CreateLibusbAccess();
    if (const usb::Status status = backend->Init(usb::MatchEntry{}, announced.Listener()); status != usb::kSuccess) {
      std::printf("the backend did not start: %s\n", backend->StatusText(status).c_str());
      _exit(2);
    }
    char ignored = 0;
    (void)!read(done_[0], &ignored, 1);  // until the parent has seen enough
    const bool attached = announced.First() != 0;
    backend->Uninit();
    std::fflush(stdout);
    _exit(attached ? 1 : 0);
  }

  int output_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t child_ = -1;
  std::string printed_;
};

TEST(LibusbUmockdevAccess, ADeviceWithoutAccessRightsGivesTheUdevHint) {
  UMockdevTestbed* testbed = umockdev_testbed_new();
  const std::unique_ptr<UMockdevTestbed, void (*)(gpointer)> owned(testbed, g_object_unref);
  if (!umockdev_in_mock_environment()) GTEST_SKIP() << "not run under umockdev-wrapper";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the device node to root and drop to nobody";
  ASSERT_TRUE(umockdev_testbed_add_from_string(testbed, DeviceDescription().c_str(), nullptr));
  const std::string root = umockdev_testbed_get_root_dir(testbed);
  const std::string node = root + kDevicePath;
  // Open to the child: the preload binds its uevent socket in the root and connects to the
  // default ioctl socket on every open of a node, even a failed one.
  ASSERT_EQ(chmod(root.c_str(), 0777), 0);
  ASSERT_EQ(chmod((root + "/ioctl/_default").c_str(), 0666), 0);
  ASSERT_EQ(chown(node.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(node.c_str(), 0600), 0) << "no access for others, as without a udev rule";

  UnprivilegedBackend child;
  ASSERT_TRUE(child.Started());
  const std::string printed = child.ReadUntil("udev rule");
  const int exitCode = child.Finish();
  if (exitCode == UnprivilegedBackend::kCannotDrop) GTEST_SKIP() << "dropping to uid 65534 is not permitted here";
  EXPECT_EQ(exitCode, 0) << "the backend started and attached nothing";
  EXPECT_NE(printed.find("could not be opened"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Access denied"), std::string::npos) << printed;
  EXPECT_NE(printed.find("a udev rule must grant access"), std::string::npos) << printed;

  const std::string text = usb::LibusbStatusText(usb::StatusFromLibusbError(-3));  // LIBUSB_ERROR_ACCESS
  EXPECT_NE(text.find("LIBUSB_ERROR_ACCESS"), std::string::npos) << text;
  EXPECT_NE(text.find("udev rule"), std::string::npos) << text;
}

}  // namespace
}  // namespace mkii
