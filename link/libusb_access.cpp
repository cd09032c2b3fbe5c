// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/libusb_access.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace mkii::usb {
namespace {

// How long one round of the event thread waits in libusb, and so how soon it notices Uninit.
constexpr int kEventStepMicroseconds = 100000;
constexpr int kLowestLibusbError = LIBUSB_ERROR_OTHER;

struct ContextExit {
  void operator()(libusb_context* context) const { libusb_exit(context); }
};
struct DeviceUnref {
  void operator()(libusb_device* device) const { libusb_unref_device(device); }
};
struct HandleClose {
  void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
struct ConfigFree {
  void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};
struct DeviceListFree {
  void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};

using ContextPtr = std::unique_ptr<libusb_context, ContextExit>;
using DeviceRef = std::unique_ptr<libusb_device, DeviceUnref>;
using HandlePtr = std::unique_ptr<libusb_device_handle, HandleClose>;
using ConfigPtr = std::unique_ptr<libusb_config_descriptor, ConfigFree>;

DeviceRef Reference(libusb_device* device) { return DeviceRef(libusb_ref_device(device)); }

const char* Hint(int error) {
  switch (error) {
    case LIBUSB_ERROR_NO_DEVICE:
      return " (the emulator was unplugged)";
    case LIBUSB_ERROR_ACCESS:
      return " (no permission to use the USB device; a udev rule must grant access to it)";
    case LIBUSB_ERROR_BUSY:
      return " (another program is using the emulator)";
    case LIBUSB_ERROR_PIPE:
      return " (the emulator stalled the transfer)";
    case LIBUSB_ERROR_OVERFLOW:
      return " (the emulator sent more than was asked for)";
    default:
      return "";
  }
}

void ReportDeviceProblem(libusb_device* device, const char* step, int error) {
  std::printf("libusb: a JTAGICE mkII (bus %u, address %u) was found but could not be %s: %s%s\n",
              libusb_get_bus_number(device), libusb_get_device_address(device), step, libusb_strerror(error),
              Hint(error));
}

// Interface 0 and its alternate setting 0, which is the active one once the interface is
// claimed: nothing here selects another. The control pipe comes first, as endpoint 0.
std::optional<DeviceInfo> ReadDeviceInfo(libusb_device* device, const libusb_device_descriptor& descriptor) {
  libusb_config_descriptor* raw = nullptr;
  if (libusb_get_active_config_descriptor(device, &raw) != 0) return std::nullopt;
  const ConfigPtr config(raw);
  if (config->bNumInterfaces == 0 || config->interface[0].num_altsetting == 0) return std::nullopt;
  const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
  DeviceInfo info;
  info.vendorId = descriptor.idVendor;
  info.productId = descriptor.idProduct;
  info.interfaceNumber = setting.bInterfaceNumber;
  info.alternateSetting = setting.bAlternateSetting;
  info.pipes.push_back(Pipe{0, PipeType::Control, PipeDirection::InOut, descriptor.bMaxPacketSize0});
  for (int index = 0; index < setting.bNumEndpoints; ++index) {
    const libusb_endpoint_descriptor& endpoint = setting.endpoint[index];
    const bool in = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
    info.pipes.push_back(Pipe{endpoint.bEndpointAddress,
                              static_cast<PipeType>(endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK),
                              in ? PipeDirection::In : PipeDirection::Out, endpoint.wMaxPacketSize});
  }
  return info;
}

std::string ReadSerialNumber(libusb_device_handle* handle, uint8_t index) {
  if (index == 0) return {};
  unsigned char text[128] = {};
  const int length = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
  if (length <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

// An opened emulator with its interface claimed. Shared with the transfers using it, so a
// detach during a transfer closes the device only when that transfer is over.
class OpenedEmulator {
 public:
  OpenedEmulator(DeviceRef device, HandlePtr handle, DeviceInfo info)
      : device_(std::move(device)), handle_(std::move(handle)), info_(std::move(info)) {}
  OpenedEmulator(const OpenedEmulator&) = delete;
  OpenedEmulator& operator=(const OpenedEmulator&) = delete;
  ~OpenedEmulator() { libusb_release_interface(handle_.get(), info_.interfaceNumber); }

  libusb_device* Device() const { return device_.get(); }
  libusb_device_handle* Handle() const { return handle_.get(); }
  const DeviceInfo& Info() const { return info_; }

 private:
  DeviceRef device_;
  HandlePtr handle_;
  DeviceInfo info_;
};

// Opens the device, checks the serial number when one is asked for, claims the interface.
std::shared_ptr<OpenedEmulator> OpenEmulator(DeviceRef device, const std::string& wantedSerial) {
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(device.get(), &descriptor) != 0) return nullptr;
  std::optional<DeviceInfo> info = ReadDeviceInfo(device.get(), descriptor);
  if (!info) {
    std::printf("libusb: a JTAGICE mkII (bus %u, address %u) has no usable interface\n",
                libusb_get_bus_number(device.get()), libusb_get_device_address(device.get()));
    return nullptr;
  }
  libusb_device_handle* raw = nullptr;
  if (const int error = libusb_open(device.get(), &raw); error != 0) {
    ReportDeviceProblem(device.get(), "opened", error);
    return nullptr;
  }
  HandlePtr handle(raw);
  info->serialNumber = ReadSerialNumber(handle.get(), descriptor.iSerialNumber);
  if (!wantedSerial.empty() && info->serialNumber != wantedSerial) return nullptr;
  libusb_set_auto_detach_kernel_driver(handle.get(), 1);  // not supported everywhere; harmless then
  if (const int error = libusb_claim_interface(handle.get(), info->interfaceNumber); error != 0) {
    ReportDeviceProblem(device.get(), "claimed", error);
    return nullptr;
  }
  return std::make_shared<OpenedEmulator>(std::move(device), std::move(handle), std::move(*info));
}

class LibusbAccess final : public UsbAccess {
 public:
  LibusbAccess() = default;
  LibusbAccess(const LibusbAccess&) = delete;
  LibusbAccess& operator=(const LibusbAccess&) = delete;
  ~LibusbAccess() override { Uninit(); }

  Status Init(const MatchEntry& match, DeviceListener listener) override;
  void Uninit() override;
  Status GetDeviceInfo(DeviceHandle device, DeviceInfo& info) override;
  Status Transfer(DeviceHandle device, uint32_t pipe, TransferDirection direction, uint8_t* buffer, uint32_t length,
                  uint32_t& transferred, uint32_t timeoutMs) override;
  Status InterruptibleRead(DeviceHandle device, uint32_t pipe, uint8_t* buffer, uint32_t length, uint32_t& transferred,
                           uint32_t timeoutMs, const ManualResetEvent& interrupt) override;
  std::string StatusText(Status status) const override { return LibusbStatusText(status); }

 private:
  struct PlugEvent {
    DeviceRef device;
    bool arrived;
  };

  static int LIBUSB_CALL OnHotplug(libusb_context* context, libusb_device* device, libusb_hotplug_event event,
                                   void* self);
  Status WatchDevices();
  void Queue(libusb_device* device, bool arrived);
  void QueuePresentDevices();
  void RunEvents();
  void ProcessQueued();
  void HandleArrival(DeviceRef device);
  void HandleDeparture(libusb_device* device);
  bool IsOpen(libusb_device* device);
  std::shared_ptr<OpenedEmulator> Find(DeviceHandle device);

  ContextPtr context_;
  MatchEntry match_;
  DeviceListener listener_;
  std::optional<libusb_hotplug_callback_handle> hotplug_;
  std::atomic<bool> running_{false};
  std::thread eventThread_;
  // Guards queued_, opened_ and nextHandle_. Never held while calling libusb: closing a device
  // takes libusb's event lock, and the hotplug callback that takes this mutex runs under it.
  std::mutex mutex_;
  std::deque<PlugEvent> queued_;
  std::map<DeviceHandle, std::shared_ptr<OpenedEmulator>> opened_;
  DeviceHandle nextHandle_ = 1;
};

Status LibusbAccess::Init(const MatchEntry& match, DeviceListener listener) {
  if (context_) return StatusFromLibusbError(LIBUSB_ERROR_BUSY);
  match_ = match;
  listener_ = std::move(listener);
  libusb_context* raw = nullptr;
  if (const int error = libusb_init(&raw); error != 0) return StatusFromLibusbError(error);
  context_.reset(raw);
  if (const Status status = WatchDevices(); status != kSuccess) {
    Uninit();
    return status;
  }
  running_ = true;
  try {
    eventThread_ = std::thread(&LibusbAccess::RunEvents, this);
  } catch (const std::system_error&) {
    Uninit();
    return kInsufficientResources;
  }
  return kSuccess;
}

// Hotplug announces the devices present now and every later arrival and departure; without
// it, the devices present now are all there is.
Status LibusbAccess::WatchDevices() {
  if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    QueuePresentDevices();
    return kSuccess;
  }
  const auto events =
      static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
  libusb_hotplug_callback_handle handle{};
  const int error =
      libusb_hotplug_register_callback(context_.get(), events, LIBUSB_HOTPLUG_ENUMERATE, match_.vendorId,
                                       match_.productId, LIBUSB_HOTPLUG_MATCH_ANY, &OnHotplug, this, &handle);
  if (error != 0) return StatusFromLibusbError(error);
  hotplug_ = handle;
  return kSuccess;
}

void LibusbAccess::Uninit() {
  if (!context_) return;
  running_ = false;
  if (hotplug_) libusb_hotplug_deregister_callback(context_.get(), *hotplug_);
  hotplug_.reset();
  libusb_interrupt_event_handler(context_.get());
  if (eventThread_.joinable()) eventThread_.join();
  std::deque<PlugEvent> queued;
  std::map<DeviceHandle, std::shared_ptr<OpenedEmulator>> opened;
  {
    std::lock_guard lock(mutex_);
    queued.swap(queued_);
    opened.swap(opened_);
  }
  queued.clear();
  opened.clear();  // closes the devices before the context goes
  context_.reset();
  listener_ = {};
}

// Runs inside libusb's event handling, on whichever thread handles events (a synchronous
// transfer does too): only queue here; opening and reading descriptors blocks, so that
// happens on the event thread afterwards.
int LIBUSB_CALL LibusbAccess::OnHotplug(libusb_context* /*context*/, libusb_device* device, libusb_hotplug_event event,
                                        void* self) {
  static_cast<LibusbAccess*>(self)->Queue(device, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
  return 0;  // stay registered
}

void LibusbAccess::Queue(libusb_device* device, bool arrived) {
  try {
    std::lock_guard lock(mutex_);
    queued_.push_back(PlugEvent{Reference(device), arrived});
  } catch (const std::bad_alloc&) {
    std::printf("libusb: out of memory; a USB %s was missed\n", arrived ? "arrival" : "departure");
  }
}

void LibusbAccess::QueuePresentDevices() {
  libusb_device** raw = nullptr;
  const ssize_t count = libusb_get_device_list(context_.get(), &raw);
  if (count < 0) return;
  const std::unique_ptr<libusb_device*, DeviceListFree> list(raw);
  for (ssize_t index = 0; index < count; ++index) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list.get()[index], &descriptor) != 0) continue;
    if (descriptor.idVendor == match_.vendorId && descriptor.idProduct == match_.productId) {
      Queue(list.get()[index], true);
    }
  }
}

void LibusbAccess::RunEvents() {
  while (running_) {
    ProcessQueued();
    timeval step{0, kEventStepMicroseconds};
    libusb_handle_events_timeout_completed(context_.get(), &step, nullptr);
  }
}

void LibusbAccess::ProcessQueued() {
  while (running_) {
    PlugEvent event;
    {
      std::lock_guard lock(mutex_);
      if (queued_.empty()) return;
      event = std::move(queued_.front());
      queued_.pop_front();
    }
    if (event.arrived) {
      HandleArrival(std::move(event.device));
    } else {
      HandleDeparture(event.device.get());
    }
  }
}

void LibusbAccess::HandleArrival(DeviceRef device) {
  if (IsOpen(device.get())) return;  // enumeration may announce a device twice
  std::shared_ptr<OpenedEmulator> opened = OpenEmulator(std::move(device), match_.serialNumber);
  if (!opened) return;
  DeviceHandle handle = 0;
  {
    std::lock_guard lock(mutex_);
    handle = nextHandle_++;
    opened_.emplace(handle, opened);
  }
  const bool taken = listener_.onAttach && listener_.onAttach(handle, opened->Info());
  if (!taken) {
    std::lock_guard lock(mutex_);
    opened_.erase(handle);  // `opened` still holds it: the close happens below, outside the lock
  }
}

void LibusbAccess::HandleDeparture(libusb_device* device) {
  std::optional<DeviceHandle> handle;
  std::shared_ptr<OpenedEmulator> departed;  // closed after the notification
  {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(opened_.begin(), opened_.end(),
                                    [device](const auto& entry) { return entry.second->Device() == device; });
    if (found == opened_.end()) return;  // never attached, or declined
    handle = found->first;
    departed = std::move(found->second);
    opened_.erase(found);
  }
  if (listener_.onDetach) listener_.onDetach(*handle);
}

bool LibusbAccess::IsOpen(libusb_device* device) {
  std::lock_guard lock(mutex_);
  return std::any_of(opened_.begin(), opened_.end(),
                     [device](const auto& entry) { return entry.second->Device() == device; });
}

std::shared_ptr<OpenedEmulator> LibusbAccess::Find(DeviceHandle device) {
  std::lock_guard lock(mutex_);
  const auto found = opened_.find(device);
  return found == opened_.end() ? nullptr : found->second;
}

Status LibusbAccess::GetDeviceInfo(DeviceHandle device, DeviceInfo& info) {
  const std::shared_ptr<OpenedEmulator> opened = Find(device);
  if (!opened) return StatusFromLibusbError(LIBUSB_ERROR_NO_DEVICE);
  info = opened->Info();
  return kSuccess;
}

Status LibusbAccess::Transfer(DeviceHandle device, uint32_t pipe, TransferDirection direction, uint8_t* buffer,
                              uint32_t length, uint32_t& transferred, uint32_t timeoutMs) {
  transferred = 0;
  const std::shared_ptr<OpenedEmulator> opened = Find(device);
  if (!opened) return StatusFromLibusbError(LIBUSB_ERROR_NO_DEVICE);
  if (!buffer || length == 0 || length > static_cast<uint32_t>(INT_MAX)) return kInvalidParameter;
  const auto directionBit = direction == TransferDirection::Read ? LIBUSB_ENDPOINT_IN : LIBUSB_ENDPOINT_OUT;
  const auto endpoint = static_cast<unsigned char>((pipe & 0x0F) | directionBit);
  int actual = 0;
  const int error =
      libusb_bulk_transfer(opened->Handle(), endpoint, buffer, static_cast<int>(length), &actual, timeoutMs);
  transferred = static_cast<uint32_t>(std::max(actual, 0));
  return StatusFromLibusbError(error);
}

// One bulk-in transfer in flight; completed by whichever thread handles libusb's events.
struct PendingRead {
  int completed = 0;  // libusb's own flag for a wait on one transfer
  libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
  int actual = 0;

  static void LIBUSB_CALL OnComplete(libusb_transfer* transfer) {
    auto& read = *static_cast<PendingRead*>(transfer->user_data);
    read.status = transfer->status;
    read.actual = transfer->actual_length;
    read.completed = 1;
  }
};

int ErrorOf(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_CANCELLED:  // only we cancel: the interrupt, which reads as a time-out
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_ERROR:
      break;
  }
  return LIBUSB_ERROR_IO;
}

// The transfer stays submitted while the caller waits (one transfer per wait on the wire);
// only the interrupt is looked at this often, without any USB traffic.
constexpr int kInterruptLookMicroseconds = 2000;

Status LibusbAccess::InterruptibleRead(DeviceHandle device, uint32_t pipe, uint8_t* buffer, uint32_t length,
                                       uint32_t& transferred, uint32_t timeoutMs, const ManualResetEvent& interrupt) {
  transferred = 0;
  if (interrupt.IsSet()) return kTimeout;
  const std::shared_ptr<OpenedEmulator> opened = Find(device);
  if (!opened) return StatusFromLibusbError(LIBUSB_ERROR_NO_DEVICE);
  if (!buffer || length == 0 || length > static_cast<uint32_t>(INT_MAX)) return kInvalidParameter;
  const std::unique_ptr<libusb_transfer, decltype(&libusb_free_transfer)> transfer(libusb_alloc_transfer(0),
                                                                                   libusb_free_transfer);
  if (!transfer) return StatusFromLibusbError(LIBUSB_ERROR_NO_MEM);
  PendingRead read;
  const auto endpoint = static_cast<unsigned char>((pipe & 0x0F) | LIBUSB_ENDPOINT_IN);
  libusb_fill_bulk_transfer(transfer.get(), opened->Handle(), endpoint, buffer, static_cast<int>(length),
                            PendingRead::OnComplete, &read, timeoutMs);
  if (const int error = libusb_submit_transfer(transfer.get()); error != 0) return StatusFromLibusbError(error);
  bool cancelled = false;
  while (!read.completed) {
    timeval step{0, kInterruptLookMicroseconds};
    libusb_handle_events_timeout_completed(context_.get(), &step, &read.completed);
    if (!read.completed && !cancelled && interrupt.IsSet()) {
      libusb_cancel_transfer(transfer.get());  // completes as cancelled, or as it was about to
      cancelled = true;
    }
  }
  transferred = static_cast<uint32_t>(std::max(read.actual, 0));
  // Bytes that arrived before the cancel took are a frame like any other.
  if (read.status == LIBUSB_TRANSFER_CANCELLED && transferred > 0) return kSuccess;
  return StatusFromLibusbError(ErrorOf(read.status));
}

}  // namespace

Status StatusFromLibusbError(int error) {
  if (error == 0) return kSuccess;
  if (error == LIBUSB_ERROR_TIMEOUT) return kTimeout;
  if (error > 0 || error < kLowestLibusbError) error = LIBUSB_ERROR_OTHER;
  return kLibusbStatusBase + static_cast<Status>(-error);
}

std::string LibusbStatusText(Status status) {
  const Status lowest = kLibusbStatusBase + 1;
  const Status highest = kLibusbStatusBase + static_cast<Status>(-kLowestLibusbError);
  if (status < lowest || status > highest) return CommonStatusText(status);
  const int error = -static_cast<int>(status - kLibusbStatusBase);
  return std::string("libusb error ") + libusb_error_name(error) + ": " + libusb_strerror(error) + Hint(error);
}

std::unique_ptr<UsbAccess> CreateLibusbAccess() { return std::make_unique<LibusbAccess>(); }

}  // namespace mkii::usb
