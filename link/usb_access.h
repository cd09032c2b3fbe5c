// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The USB access layer: what the link needs from a USB library (device matching by
// vendor and product id, attach and detach notifications on the layer's own thread,
// pipe discovery, bulk transfers with time-outs, status texts). Backends: libusb for
// real hardware, and whatever registers itself (the simulated emulator).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event.h"

namespace mkii::usb {

using Status = uint32_t;

inline constexpr Status kSuccess = 0;
inline constexpr Status kNotReady = 0x2000000F;          // no device, no device information, or no such pipe
inline constexpr Status kInvalidParameter = 0x2000001B;  // missing buffer or zero length
inline constexpr Status kDriverNameFailed = 0x20000007;
inline constexpr Status kTimeout = 0x20000015;                // a read (or write) timed out
inline constexpr Status kInsufficientResources = 0x20000009;  // memory for the link's bookkeeping

inline constexpr uint16_t kAtmelVendorId = 0x03EB;
inline constexpr uint16_t kJtagIceMkIIProductId = 0x2103;

// Opaque per-device handle of a backend; 0 is never a device.
using DeviceHandle = uintptr_t;

enum class PipeType : uint32_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };
enum class PipeDirection : uint32_t { In = 1, Out = 2, InOut = 3 };
enum class TransferDirection : uint32_t { Write = 0, Read = 1 };

struct Pipe {
  uint32_t number = 0;  // endpoint address
  PipeType type = PipeType::Bulk;
  PipeDirection direction = PipeDirection::In;
  uint32_t maxPacketSize = 0;
};

// The device descriptor's ids and the first active interface's active alternate setting.
struct DeviceInfo {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint8_t interfaceNumber = 0;
  uint8_t alternateSetting = 0;
  std::vector<Pipe> pipes;
  std::string serialNumber;  // empty when unknown
};

struct MatchEntry {
  uint16_t vendorId = kAtmelVendorId;
  uint16_t productId = kJtagIceMkIIProductId;
  std::string serialNumber;  // empty: any device with these ids
};

// Notifications arrive on the backend's own thread, for every matching device present
// at Init or arriving later. OnAttach answering false declines the device.
struct DeviceListener {
  std::function<bool(DeviceHandle, const DeviceInfo&)> onAttach;
  std::function<void(DeviceHandle)> onDetach;
};

class UsbAccess {
 public:
  virtual ~UsbAccess() = default;

  // Starts matching; notifications may arrive before Init returns.
  virtual Status Init(const MatchEntry& match, DeviceListener listener) = 0;
  // Stops notifications: none runs after Uninit returns. Also done by the destructor.
  virtual void Uninit() = 0;

  virtual Status GetDeviceInfo(DeviceHandle device, DeviceInfo& info) = 0;

  // One bulk transfer on the pipe; transferred receives the byte count.
  virtual Status Transfer(DeviceHandle device, uint32_t pipe, TransferDirection direction, uint8_t* buffer,
                          uint32_t length, uint32_t& transferred, uint32_t timeoutMs) = 0;

  // A bulk read that waits for input and also ends, as a time-out, once interrupt is set:
  // the wait that another thread must be able to cut short. Set before the read starts, it
  // returns at once. A backend that cannot cut a transfer short waits out its time-out.
  virtual Status InterruptibleRead(DeviceHandle device, uint32_t pipe, uint8_t* buffer, uint32_t length,
                                   uint32_t& transferred, uint32_t timeoutMs, const ManualResetEvent& interrupt) {
    transferred = 0;
    if (interrupt.IsSet()) return kTimeout;
    return Transfer(device, pipe, TransferDirection::Read, buffer, length, transferred, timeoutMs);
  }

  // A text for the user; the backend's own statuses first, the shared ones above too.
  virtual std::string StatusText(Status status) const = 0;
};

using UsbAccessFactory = std::function<std::unique_ptr<UsbAccess>()>;

// Backends register under the name MKII_USB selects them by ("libusb" and "replay" are built
// in; the simulator registers "sim" from the layer above, so the link never includes it).
// Registering a name again replaces its factory.
void RegisterUsbBackend(std::string name, UsbAccessFactory factory);
// The registered names, sorted.
std::vector<std::string> UsbBackendNames();

// The backend for a new link: an installed factory (tests) wins; otherwise the backend that
// MKII_USB names, and libusb when it is unset, empty or names no registered backend.
std::unique_ptr<UsbAccess> CreateUsbAccess();
// Installs (or with an empty function removes) the factory used by CreateUsbAccess.
void InstallUsbAccessFactory(UsbAccessFactory factory);
// The name of the backend CreateUsbAccess picks now: "installed" or a registered name.
std::string UsbBackendName();
// The real hardware's backend on this platform: "libusb", or "winusb" on Windows.
std::string HardwareBackendName();
// What MKII_USB gives its backend after the name and a ':' ("t.trace" of "replay:t.trace").
std::string_view UsbBackendArgument();

// Texts for the shared statuses, used by every backend's StatusText; any other status
// gets a generic text with its value. (Built into mkii_frame, so the simulator has it too.)
std::string CommonStatusText(Status status);

}  // namespace mkii::usb
