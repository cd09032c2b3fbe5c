// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/winusb_access.h"

// clang-format off
#include <windows.h>
#include <setupapi.h>
#include <winusb.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace mkii::usb {
namespace {

// The interface the USB hub registers for every device: with WinUSB as the function driver
// of a single-interface device such as the emulator, WinUsb_Initialize works on it.
constexpr GUID kUsbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
// How often the backend's thread looks for arrivals and removals.
constexpr auto kPollInterval = std::chrono::milliseconds(250);

struct ErrorName {
  DWORD error;
  const char* name;
  const char* hint;
};

constexpr ErrorName kErrorNames[] = {
    {ERROR_INVALID_FUNCTION, "ERROR_INVALID_FUNCTION", " (is the emulator bound to the WinUSB driver?)"},
    {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND", " (the emulator was unplugged)"},
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED", " (another program has the emulator open)"},
    {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", ""},
    {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY", ""},
    {ERROR_BAD_COMMAND, "ERROR_BAD_COMMAND", " (the emulator was unplugged)"},
    {ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE", " (the emulator stalled or failed the transfer)"},
    {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION", " (another program has the emulator open)"},
    {ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED", " (is the emulator bound to the WinUSB driver?)"},
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", ""},
    {ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER", ""},
    {ERROR_BUSY, "ERROR_BUSY", " (another program is using the emulator)"},
    {ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED", " (the transfer was cancelled)"},
    {ERROR_IO_PENDING, "ERROR_IO_PENDING", ""},
    {ERROR_DEVICE_NOT_CONNECTED, "ERROR_DEVICE_NOT_CONNECTED", " (the emulator was unplugged)"},
};

const ErrorName* FindErrorName(DWORD error) {
  const auto found = std::ranges::find(kErrorNames, error, &ErrorName::error);
  return found == std::end(kErrorNames) ? nullptr : found;
}

std::string SystemText(DWORD error) {
  char text[256] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                      text, sizeof text, nullptr);
  std::string result(text, length);
  while (!result.empty() && std::isspace(static_cast<unsigned char>(result.back()))) result.pop_back();
  return result;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::optional<uint16_t> HexField(std::string_view text, std::string_view key) {
  const size_t at = text.find(key);
  if (at == std::string_view::npos || at + key.size() + 4 > text.size()) return std::nullopt;
  uint16_t value = 0;
  for (const char c : text.substr(at + key.size(), 4)) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                                                                  : -1;
    if (digit < 0) return std::nullopt;
    value = static_cast<uint16_t>(value * 16 + digit);
  }
  return value;
}

Status LastError() { return StatusFromWin32Error(GetLastError()); }

struct DeviceInfoSetCloser {
  void operator()(HDEVINFO set) const { SetupDiDestroyDeviceInfoList(set); }
};

std::vector<std::string> PresentDevicePaths() {
  const HDEVINFO raw =
      SetupDiGetClassDevsA(&kUsbDeviceInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (raw == INVALID_HANDLE_VALUE) return {};
  const std::unique_ptr<void, DeviceInfoSetCloser> set(raw);
  std::vector<std::string> paths;
  SP_DEVICE_INTERFACE_DATA interfaceData{};
  interfaceData.cbSize = sizeof interfaceData;
  for (DWORD index = 0; SetupDiEnumDeviceInterfaces(raw, nullptr, &kUsbDeviceInterface, index, &interfaceData);
       ++index) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(raw, &interfaceData, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
    std::vector<DWORD> storage(size / sizeof(DWORD) + 1);  // DWORD-aligned, as the record needs
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    detail->cbSize = sizeof *detail;
    if (SetupDiGetDeviceInterfaceDetailA(raw, &interfaceData, detail, size, nullptr, nullptr)) {
      paths.emplace_back(detail->DevicePath);
    }
  }
  return paths;
}

struct FileCloser {
  void operator()(HANDLE file) const { CloseHandle(file); }
};
struct WinUsbFree {
  void operator()(WINUSB_INTERFACE_HANDLE handle) const { WinUsb_Free(handle); }
};
using FilePtr = std::unique_ptr<void, FileCloser>;
using WinUsbPtr = std::unique_ptr<void, WinUsbFree>;

// An emulator opened through WinUSB. Shared with the transfers using it, so a removal
// during a transfer closes it only when that transfer is over.
class OpenedEmulator {
 public:
  OpenedEmulator(FilePtr file, WinUsbPtr usb, DeviceInfo info)
      : file_(std::move(file)), usb_(std::move(usb)), info_(std::move(info)) {}

  const DeviceInfo& Info() const { return info_; }

  Status Transfer(uint32_t pipe, TransferDirection direction, uint8_t* buffer, uint32_t length, uint32_t& transferred,
                  uint32_t timeoutMs) {
    const auto pipeId = static_cast<UCHAR>((pipe & 0x0F) | (direction == TransferDirection::Read ? 0x80 : 0x00));
    if (!ApplyTimeout(pipeId, timeoutMs)) return LastError();
    ULONG done = 0;
    const BOOL ok = direction == TransferDirection::Read
                        ? WinUsb_ReadPipe(usb_.get(), pipeId, buffer, length, &done, nullptr)
                        : WinUsb_WritePipe(usb_.get(), pipeId, buffer, length, &done, nullptr);
    transferred = done;
    return ok ? kSuccess : LastError();
  }

  Status InterruptibleRead(uint32_t pipe, uint8_t* buffer, uint32_t length, uint32_t& transferred, uint32_t timeoutMs,
                           const ManualResetEvent& interrupt) {
    const auto pipeId = static_cast<UCHAR>((pipe & 0x0F) | 0x80);
    if (!ApplyTimeout(pipeId, timeoutMs)) return LastError();
    const OverlappedRead read{
        [&](void* overlapped) {
          return WinUsb_ReadPipe(usb_.get(), pipeId, buffer, length, nullptr, static_cast<OVERLAPPED*>(overlapped)) !=
                 FALSE;
        },
        [&](void*) { WinUsb_AbortPipe(usb_.get(), pipeId); },
        [&](void* overlapped, uint32_t& done) {
          ULONG count = 0;
          const BOOL ok = WinUsb_GetOverlappedResult(usb_.get(), static_cast<OVERLAPPED*>(overlapped), &count, TRUE);
          done = count;
          return ok != FALSE;
        }};
    return ReadUntilInterrupted(read, timeoutMs, interrupt, transferred);
  }

 private:
  // The time-out is a policy of the pipe: set only when it changes.
  bool ApplyTimeout(UCHAR pipeId, ULONG timeoutMs) {
    std::lock_guard lock(mutex_);
    const auto found = timeouts_.find(pipeId);
    if (found != timeouts_.end() && found->second == timeoutMs) return true;
    if (!WinUsb_SetPipePolicy(usb_.get(), pipeId, PIPE_TRANSFER_TIMEOUT, sizeof timeoutMs, &timeoutMs)) return false;
    timeouts_[pipeId] = timeoutMs;
    return true;
  }

  FilePtr file_;
  WinUsbPtr usb_;
  DeviceInfo info_;
  std::mutex mutex_;
  std::map<UCHAR, ULONG> timeouts_;
};

void ReportOpenFailure(const std::string& path, const char* step, DWORD error) {
  std::printf("WinUSB: a JTAGICE mkII (%s) was found but %s failed: %s\n", path.c_str(), step,
              WinUsbStatusText(StatusFromWin32Error(error)).c_str());
}

// Opens the device, queries the first interface's active setting and its pipes. The control
// pipe comes first, as endpoint 0.
std::shared_ptr<OpenedEmulator> OpenEmulator(const std::string& path, const DevicePathIds& ids) {
  FilePtr file(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    ReportOpenFailure(path, "opening it", GetLastError());
    return nullptr;
  }
  WINUSB_INTERFACE_HANDLE rawUsb = nullptr;
  if (!WinUsb_Initialize(file.get(), &rawUsb)) {
    ReportOpenFailure(path, "WinUsb_Initialize", GetLastError());
    return nullptr;
  }
  WinUsbPtr usb(rawUsb);
  USB_INTERFACE_DESCRIPTOR setting{};
  if (!WinUsb_QueryInterfaceSettings(usb.get(), 0, &setting)) {
    ReportOpenFailure(path, "WinUsb_QueryInterfaceSettings", GetLastError());
    return nullptr;
  }
  USB_DEVICE_DESCRIPTOR device{};
  ULONG got = 0;
  const bool haveDevice = WinUsb_GetDescriptor(usb.get(), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                               reinterpret_cast<PUCHAR>(&device), sizeof device, &got) &&
                          got == sizeof device;
  DeviceInfo info;
  info.vendorId = haveDevice ? device.idVendor : ids.vendorId;
  info.productId = haveDevice ? device.idProduct : ids.productId;
  info.interfaceNumber = setting.bInterfaceNumber;
  info.alternateSetting = setting.bAlternateSetting;
  info.serialNumber = ids.serialNumber;
  info.pipes.push_back(Pipe{0, PipeType::Control, PipeDirection::InOut, haveDevice ? device.bMaxPacketSize0 : 0u});
  for (UCHAR index = 0; index < setting.bNumEndpoints; ++index) {
    WINUSB_PIPE_INFORMATION pipe{};
    if (!WinUsb_QueryPipe(usb.get(), 0, index, &pipe)) continue;
    const bool in = (pipe.PipeId & 0x80) != 0;
    info.pipes.push_back(Pipe{pipe.PipeId, static_cast<PipeType>(pipe.PipeType),
                              in ? PipeDirection::In : PipeDirection::Out, pipe.MaximumPacketSize});
  }
  return std::make_shared<OpenedEmulator>(std::move(file), std::move(usb), std::move(info));
}

class WinUsbAccess final : public UsbAccess {
 public:
  WinUsbAccess() = default;
  WinUsbAccess(const WinUsbAccess&) = delete;
  WinUsbAccess& operator=(const WinUsbAccess&) = delete;
  ~WinUsbAccess() override { Uninit(); }

  Status Init(const MatchEntry& match, DeviceListener listener) override;
  void Uninit() override;
  Status GetDeviceInfo(DeviceHandle device, DeviceInfo& info) override;
  Status Transfer(DeviceHandle device, uint32_t pipe, TransferDirection direction, uint8_t* buffer, uint32_t length,
                  uint32_t& transferred, uint32_t timeoutMs) override;
  Status InterruptibleRead(DeviceHandle device, uint32_t pipe, uint8_t* buffer, uint32_t length, uint32_t& transferred,
                           uint32_t timeoutMs, const ManualResetEvent& interrupt) override;
  std::string StatusText(Status status) const override { return WinUsbStatusText(status); }

 private:
  struct Attached {
    std::string path;
    std::shared_ptr<OpenedEmulator> emulator;
  };

  void Poll();
  void Scan();
  void HandleArrival(const std::string& path);
  std::shared_ptr<OpenedEmulator> Find(DeviceHandle device);

  MatchEntry match_;
  DeviceListener listener_;
  std::thread pollThread_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable stop_;
  bool running_ = false;
  std::map<DeviceHandle, Attached> attached_;
  std::set<std::string> refused_;  // failed to open or declined: tried again after a replug
  DeviceHandle nextHandle_ = 1;
};

Status WinUsbAccess::Init(const MatchEntry& match, DeviceListener listener) {
  std::lock_guard lock(mutex_);
  if (running_) return StatusFromWin32Error(ERROR_BUSY);
  match_ = match;
  listener_ = std::move(listener);
  running_ = true;
  try {
    pollThread_ = std::thread(&WinUsbAccess::Poll, this);
  } catch (const std::system_error&) {
    running_ = false;
    return kInsufficientResources;
  }
  return kSuccess;
}

void WinUsbAccess::Uninit() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  stop_.notify_all();
  if (pollThread_.joinable()) pollThread_.join();
  std::map<DeviceHandle, Attached> attached;
  {
    std::lock_guard lock(mutex_);
    attached.swap(attached_);
    refused_.clear();
  }
  attached.clear();
  listener_ = {};
}

void WinUsbAccess::Poll() {
  std::unique_lock lock(mutex_);
  while (running_) {
    lock.unlock();
    Scan();
    lock.lock();
    stop_.wait_for(lock, kPollInterval, [this] { return !running_; });
  }
}

// Compares the matching devices present now with the attached ones: departures first.
void WinUsbAccess::Scan() {
  std::set<std::string> present;
  for (std::string& path : PresentDevicePaths()) {
    if (PathMatches(path, match_)) present.insert(std::move(path));
  }
  std::vector<DeviceHandle> departed;
  std::vector<std::string> arrived;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(refused_, [&](const std::string& path) { return !present.contains(path); });
    for (const auto& [handle, entry] : attached_) {
      if (!present.contains(entry.path)) departed.push_back(handle);
      present.erase(entry.path);
    }
    for (const std::string& path : present) {
      if (!refused_.contains(path)) arrived.push_back(path);
    }
  }
  for (const DeviceHandle handle : departed) {
    std::shared_ptr<OpenedEmulator> closedAfterTheNotification;
    {
      std::lock_guard lock(mutex_);
      closedAfterTheNotification = std::move(attached_[handle].emulator);
      attached_.erase(handle);
    }
    if (listener_.onDetach) listener_.onDetach(handle);
  }
  for (const std::string& path : arrived) HandleArrival(path);
}

void WinUsbAccess::HandleArrival(const std::string& path) {
  const std::optional<DevicePathIds> ids = ParseDevicePath(path);
  std::shared_ptr<OpenedEmulator> opened = ids ? OpenEmulator(path, *ids) : nullptr;
  DeviceHandle handle = 0;
  {
    std::lock_guard lock(mutex_);
    if (!opened) {
      refused_.insert(path);
      return;
    }
    handle = nextHandle_++;
    attached_.emplace(handle, Attached{path, opened});
  }
  if (listener_.onAttach && listener_.onAttach(handle, opened->Info())) return;
  std::lock_guard lock(mutex_);
  attached_.erase(handle);
  refused_.insert(path);
}

std::shared_ptr<OpenedEmulator> WinUsbAccess::Find(DeviceHandle device) {
  std::lock_guard lock(mutex_);
  const auto found = attached_.find(device);
  return found == attached_.end() ? nullptr : found->second.emulator;
}

Status WinUsbAccess::GetDeviceInfo(DeviceHandle device, DeviceInfo& info) {
  const std::shared_ptr<OpenedEmulator> opened = Find(device);
  if (!opened) return StatusFromWin32Error(ERROR_DEVICE_NOT_CONNECTED);
  info = opened->Info();
  return kSuccess;
}

Status WinUsbAccess::Transfer(DeviceHandle device, uint32_t pipe, TransferDirection direction, uint8_t* buffer,
                              uint32_t length, uint32_t& transferred, uint32_t timeoutMs) {
  transferred = 0;
  const std::shared_ptr<OpenedEmulator> opened = Find(device);
  if (!opened) return StatusFromWin32Error(ERROR_DEVICE_NOT_CONNECTED);
  if (!buffer || length == 0) return kInvalidParameter;
  return opened->Transfer(pipe, direction, buffer, length, transferred, timeoutMs);
}

Status WinUsbAccess::InterruptibleRead(DeviceHandle device, uint32_t pipe, uint8_t* buffer, uint32_t length,
                                       uint32_t& transferred, uint32_t timeoutMs, const ManualResetEvent& interrupt) {
  transferred = 0;
  if (interrupt.IsSet()) return kTimeout;
  const std::shared_ptr<OpenedEmulator> opened = Find(device);
  if (!opened) return StatusFromWin32Error(ERROR_DEVICE_NOT_CONNECTED);
  if (!buffer || length == 0) return kInvalidParameter;
  return opened->InterruptibleRead(pipe, buffer, length, transferred, timeoutMs, interrupt);
}

// The pipe's own time-out ends a read that nothing interrupts; this is the guard behind it.
constexpr DWORD kPipeTimeoutGuardMs = 1000;

}  // namespace

Status ReadUntilInterrupted(const OverlappedRead& read, uint32_t timeoutMs, const ManualResetEvent& interrupt,
                            uint32_t& transferred) {
  transferred = 0;
  if (interrupt.IsSet()) return kTimeout;
  struct EventCloser {
    void operator()(HANDLE event) const { CloseHandle(event); }
  };
  const std::unique_ptr<void, EventCloser> done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return LastError();
  OVERLAPPED overlapped{};
  overlapped.hEvent = done.get();
  if (!read.start(&overlapped) && GetLastError() != ERROR_IO_PENDING) return LastError();
  const HANDLE waits[] = {done.get(), interrupt.NativeHandle()};
  const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, timeoutMs + kPipeTimeoutGuardMs);
  if (woke != WAIT_OBJECT_0) read.cancel(&overlapped);
  // Always waited for: the OVERLAPPED and the buffer stay in use until the read has ended.
  const bool ok = read.result(&overlapped, transferred);
  if (ok) return kSuccess;
  const DWORD error = GetLastError();
  if (error == ERROR_OPERATION_ABORTED) return transferred > 0 ? kSuccess : kTimeout;
  return StatusFromWin32Error(error);
}

Status StatusFromWin32Error(uint32_t error) {
  if (error == ERROR_SUCCESS) return kSuccess;
  if (error == ERROR_SEM_TIMEOUT) return kTimeout;
  return kWinUsbStatusBase + std::min(error, kHighestWin32Error);
}

std::string WinUsbStatusText(Status status) {
  if (status <= kWinUsbStatusBase || status > kWinUsbStatusBase + kHighestWin32Error) return CommonStatusText(status);
  const DWORD error = status - kWinUsbStatusBase;
  const ErrorName* name = FindErrorName(error);
  std::string text = std::string("WinUSB: ") + (name ? name->name : "Win32 error") + " (" + std::to_string(error) + ")";
  if (const std::string system = SystemText(error); !system.empty()) text += ": " + system;
  if (name) text += name->hint;
  return text;
}

std::optional<DevicePathIds> ParseDevicePath(std::string_view path) {
  const std::string lower = Lower(path);
  // \\?\usb#vid_XXXX&pid_XXXX#<instance>#{guid}
  const size_t idsAt = lower.find('#');
  const size_t instanceAt = idsAt == std::string::npos ? idsAt : lower.find('#', idsAt + 1);
  if (instanceAt == std::string::npos) return std::nullopt;
  const std::string_view ids = std::string_view(lower).substr(idsAt + 1, instanceAt - idsAt - 1);
  const std::optional<uint16_t> vendor = HexField(ids, "vid_");
  const std::optional<uint16_t> product = HexField(ids, "pid_");
  if (!vendor || !product) return std::nullopt;
  const size_t end = path.find('#', instanceAt + 1);
  const std::string_view instance =
      path.substr(instanceAt + 1, end == std::string_view::npos ? end : end - instanceAt - 1);
  // Windows makes up an instance id with '&' in it for a device without a serial number.
  const bool isSerial = !instance.empty() && instance.find('&') == std::string_view::npos;
  return DevicePathIds{*vendor, *product, isSerial ? std::string(instance) : std::string()};
}

bool PathMatches(std::string_view path, const MatchEntry& match) {
  const std::optional<DevicePathIds> ids = ParseDevicePath(path);
  if (!ids || ids->vendorId != match.vendorId || ids->productId != match.productId) return false;
  return match.serialNumber.empty() || Lower(ids->serialNumber) == Lower(match.serialNumber);
}

std::unique_ptr<UsbAccess> CreateWinUsbAccess() { return std::make_unique<WinUsbAccess>(); }

}  // namespace mkii::usb
