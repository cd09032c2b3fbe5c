// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The USB access layer on Windows' WinUSB driver, for real emulators bound to it: SetupAPI
// finds the devices, a thread of the backend polls for arrivals and removals, the first
// interface's pipes are queried, bulk transfers run with the pipe's time-out policy; the
// read that a stop request must cut short is overlapped, and the request aborts it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/usb_access.h"
#include "platform/event.h"

namespace mkii::usb {

// Win32 errors become kWinUsbStatusBase plus the error code; a time-out is kTimeout.
inline constexpr Status kWinUsbStatusBase = 0x20200000;
inline constexpr uint32_t kHighestWin32Error = 0xFFFF;

Status StatusFromWin32Error(uint32_t error);
// Names the Win32 error of such a status (symbol, number, system text, a hint); the shared
// texts for any other status.
std::string WinUsbStatusText(Status status);

// What a USB device interface path ("\\?\usb#vid_03eb&pid_2103#<serial>#{guid}") says.
struct DevicePathIds {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::string serialNumber;  // empty when the instance id is not a serial number
};
std::optional<DevicePathIds> ParseDevicePath(std::string_view path);
bool PathMatches(std::string_view path, const MatchEntry& match);

// An overlapped read that the interrupt cuts short, as a time-out: start begins it on the
// OVERLAPPED (false with ERROR_IO_PENDING while it runs), cancel asks it to end, result
// waits for its end and gives its byte count. Bytes that arrived before the cancel took
// effect are kept. Apart from WinUSB so that it can be tested on any overlapped handle.
struct OverlappedRead {
  std::function<bool(void* overlapped)> start;
  std::function<void(void* overlapped)> cancel;
  std::function<bool(void* overlapped, uint32_t& transferred)> result;
};
Status ReadUntilInterrupted(const OverlappedRead& read, uint32_t timeoutMs, const ManualResetEvent& interrupt,
                            uint32_t& transferred);

std::unique_ptr<UsbAccess> CreateWinUsbAccess();

}  // namespace mkii::usb
