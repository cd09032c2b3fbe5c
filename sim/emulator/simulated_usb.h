// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The USB access backend that plugs the bench's simulated emulators in: each plugged one
// appears as a JTAGICE mkII (0x03EB/0x2103, interface 0, alternate setting 0, control pipe
// 0, bulk-out 0x02, bulk-in 0x82, 64-byte packets, its serial number), attached from the
// backend's own thread shortly after Init. A bulk write carries one frame and is answered at
// once; a bulk read returns one waiting frame or kTimeout after the caller's time-out. A
// frame longer than the read buffer fails the read with kStatusOverflow, the buffer full
// and the rest lost, as libusb reports LIBUSB_ERROR_OVERFLOW; the emulator counts such reads.

#include <memory>

#include "link/usb_access.h"

namespace mkii::sim {

inline constexpr uint32_t kControlPipe = 0x00;
inline constexpr uint32_t kBulkOutPipe = 0x02;
inline constexpr uint32_t kBulkInPipe = 0x82;
inline constexpr uint32_t kMaxPacketSize = 64;

// Statuses of this backend (the shared ones are in link/usb_access.h).
inline constexpr usb::Status kStatusDeviceUnplugged = 0x53494D01;  // the emulator was unplugged
inline constexpr usb::Status kStatusNoSuchPipe = 0x53494D02;       // pipe not a bulk pipe of the direction
inline constexpr usb::Status kStatusUnknownDevice = 0x53494D03;    // handle never attached or declined
inline constexpr usb::Status kStatusNotInitialised = 0x53494D04;   // Init not called, or Uninit already
inline constexpr usb::Status kStatusOverflow = 0x53494D05;         // the frame was longer than the read buffer
inline constexpr usb::Status kStatusWriteFailed = 0x53494D06;      // a fault rule failed the write
inline constexpr usb::Status kStatusStateUnusable = 0x53494D07;    // the simulated chip's state file cannot be used

// The name MKII_USB selects it by; registered with the link when the program starts.
inline constexpr char kUsbBackendName[] = "sim";

std::unique_ptr<usb::UsbAccess> CreateSimulatedUsbAccess();

}  // namespace mkii::sim
