// SPDX-License-Identifier: GPL-3.0-or-later
// The WinUSB backend's device matching and error texts, its interruptible read, and the backend
// choice on Windows. Nothing here opens a device: Wine's WinUSB is a stub.

#include "link/winusb_access.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/usb_access.h"
#include "platform/event.h"
#include "tests/link/link_test_support.h"

namespace mkii {
namespace {

struct PathCase {
  const char* path;
  bool parsed;
  uint16_t vendorId;
  uint16_t productId;
  const char* serial;
};

TEST(WinUsbDevicePath, VendorProductAndSerialComeFromTheInterfacePath) {
  const PathCase cases[] = {
      {R"(\\?\usb#vid_03eb&pid_2103#a0000012345#{a5dcbf10-6530-11d2-901f-00c04fb951ed})", true, 0x03EB, 0x2103,
       "a0000012345"},
      {R"(\\?\USB#VID_03EB&PID_2103#A0000012345#{A5DCBF10-6530-11D2-901F-00C04FB951ED})", true, 0x03EB, 0x2103,
       "A0000012345"},
      {R"(\\?\usb#vid_03eb&pid_2103#5&2a7b1c3&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed})", true, 0x03EB, 0x2103, ""},
      {R"(\\?\usb#vid_046d&pid_c52b#6&1b9a&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed})", true, 0x046D, 0xC52B, ""},
      {R"(\\?\usb#vid_03eb#x#{guid})", false, 0, 0, ""},
      {R"(\\?\usb#vid_03xb&pid_2103#x#{guid})", false, 0, 0, ""},
      {R"(\\?\hid#vid_03eb&pid_2103)", false, 0, 0, ""},
      {"", false, 0, 0, ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    const auto ids = usb::ParseDevicePath(c.path);
    ASSERT_EQ(ids.has_value(), c.parsed);
    if (!ids) continue;
    EXPECT_EQ(ids->vendorId, c.vendorId);
    EXPECT_EQ(ids->productId, c.productId);
    EXPECT_EQ(ids->serialNumber, c.serial);
  }
}

TEST(WinUsbDevicePath, OnlyTheEmulatorMatchesAndASerialNarrowsItDown) {
  const std::string emulator = R"(\\?\usb#vid_03eb&pid_2103#A0000012345#{a5dcbf10-6530-11d2-901f-00c04fb951ed})";
  const std::string noSerial = R"(\\?\usb#vid_03eb&pid_2103#5&2a7b1c3&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed})";
  const std::string dragon = R"(\\?\usb#vid_03eb&pid_2107#A0000099#{a5dcbf10-6530-11d2-901f-00c04fb951ed})";
  const usb::MatchEntry any;
  EXPECT_TRUE(usb::PathMatches(emulator, any));
  EXPECT_TRUE(usb::PathMatches(noSerial, any));
  EXPECT_FALSE(usb::PathMatches(dragon, any));
  usb::MatchEntry serial;
  serial.serialNumber = "a0000012345";
  EXPECT_TRUE(usb::PathMatches(emulator, serial)) << "serial numbers compare without case";
  EXPECT_FALSE(usb::PathMatches(noSerial, serial));
  serial.serialNumber = "A0000099999";
  EXPECT_FALSE(usb::PathMatches(emulator, serial));
}

TEST(WinUsbStatus, Win32ErrorsMapToStatusesWhoseTextsNameThem) {
  EXPECT_EQ(usb::StatusFromWin32Error(ERROR_SUCCESS), usb::kSuccess);
  EXPECT_EQ(usb::StatusFromWin32Error(ERROR_SEM_TIMEOUT), usb::kTimeout);
  struct NamedError {
    DWORD error;
    const char* name;
  };
  const NamedError errors[] = {{ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED (5)"},
                               {ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE (31)"},
                               {ERROR_INVALID_FUNCTION, "ERROR_INVALID_FUNCTION (1)"},
                               {ERROR_DEVICE_NOT_CONNECTED, "ERROR_DEVICE_NOT_CONNECTED (1167)"},
                               {ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED (995)"},
                               {ERROR_CRC, "Win32 error (23)"}};
  for (const NamedError& e : errors) {
    SCOPED_TRACE(e.name);
    const usb::Status status = usb::StatusFromWin32Error(e.error);
    EXPECT_NE(status, usb::kNotReady);
    const std::string text = usb::WinUsbStatusText(status);
    EXPECT_EQ(text.rfind("WinUSB: ", 0), 0u) << text;
    EXPECT_NE(text.find(e.name), std::string::npos) << text;
  }
  EXPECT_NE(usb::WinUsbStatusText(usb::StatusFromWin32Error(ERROR_INVALID_FUNCTION)).find("WinUSB driver"),
            std::string::npos)
      << "the usual cause, a device bound to another driver, is named";
  EXPECT_EQ(usb::WinUsbStatusText(usb::kTimeout), usb::CommonStatusText(usb::kTimeout));
  EXPECT_EQ(usb::WinUsbStatusText(usb::kNotReady), usb::CommonStatusText(usb::kNotReady));
  EXPECT_EQ(usb::StatusFromWin32Error(0x12345678), usb::kWinUsbStatusBase + usb::kHighestWin32Error);
}

TEST(WinUsbBackendChoice, EnvironmentPicksSimulatorOrWinUsb) {
  const std::pair<const char*, const char*> cases[] = {{"", "winusb"}, {"sim", "sim"}, {"winusb", "winusb"}};
  for (const auto& [variable, backend] : cases) {
    SCOPED_TRACE(variable);
    testing::ScopedEnvironment choice("MKII_USB", variable);
    EXPECT_EQ(usb::UsbBackendName(), backend);
  }
}

// A named pipe stands in for the emulator's bulk-in pipe: its overlapped read is cancelled as
// the WinUSB read is aborted.
class PipeStandIn {
 public:
  PipeStandIn() {
    const std::wstring name = L"\\\\.\\pipe\\mkii-winusb-read-" + std::to_wstring(GetCurrentProcessId());
    server_ = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 4096, 4096,
                               0, nullptr);
    client_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  ~PipeStandIn() {
    CloseHandle(client_);
    CloseHandle(server_);
  }
  PipeStandIn(const PipeStandIn&) = delete;
  PipeStandIn& operator=(const PipeStandIn&) = delete;

  bool Opened() const { return server_ != INVALID_HANDLE_VALUE && client_ != INVALID_HANDLE_VALUE; }
  void Send(const char* text) {
    DWORD written = 0;
    WriteFile(client_, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
  }
  usb::OverlappedRead Read(std::vector<uint8_t>& buffer) {
    return {[this, &buffer](void* overlapped) {
              ++started;
              return ReadFile(server_, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                              static_cast<OVERLAPPED*>(overlapped)) != FALSE;
            },
            [this](void* overlapped) { CancelIoEx(server_, static_cast<OVERLAPPED*>(overlapped)); },
            [this](void* overlapped, uint32_t& done) {
              DWORD count = 0;
              const BOOL ok = GetOverlappedResult(server_, static_cast<OVERLAPPED*>(overlapped), &count, TRUE);
              done = count;
              return ok != FALSE;
            }};
  }

  int started = 0;

 private:
  HANDLE server_ = INVALID_HANDLE_VALUE;
  HANDLE client_ = INVALID_HANDLE_VALUE;
};

TEST(WinUsbInterruptibleRead, AStopRequestEndsAWaitingReadAtOnce) {
  PipeStandIn pipe;
  ASSERT_TRUE(pipe.Opened());
  std::vector<uint8_t> buffer(64);
  ManualResetEvent stop;
  constexpr uint32_t kLongTimeoutMs = 60000;
  std::thread requester([&] {
    Sleep(50);
    stop.Set();
  });
  uint32_t transferred = 99;
  const ULONGLONG started = GetTickCount64();
  EXPECT_EQ(usb::ReadUntilInterrupted(pipe.Read(buffer), kLongTimeoutMs, stop, transferred), usb::kTimeout);
  requester.join();
  EXPECT_EQ(transferred, 0u);
  EXPECT_LT(GetTickCount64() - started, kLongTimeoutMs / 2) << "the read ended at the stop, not at its time-out";
}

TEST(WinUsbInterruptibleRead, BytesThatArriveAreReadAndASetStopStartsNoRead) {
  PipeStandIn pipe;
  ASSERT_TRUE(pipe.Opened());
  std::vector<uint8_t> buffer(64);
  ManualResetEvent stop;
  pipe.Send("event");
  uint32_t transferred = 0;
  EXPECT_EQ(usb::ReadUntilInterrupted(pipe.Read(buffer), 1000, stop, transferred), usb::kSuccess);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + transferred), "event");

  stop.Set();
  EXPECT_EQ(usb::ReadUntilInterrupted(pipe.Read(buffer), 1000, stop, transferred), usb::kTimeout);
  EXPECT_EQ(pipe.started, 1) << "no read begins once the stop is requested";
}

}  // namespace
}  // namespace mkii
