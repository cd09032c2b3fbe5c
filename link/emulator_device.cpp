// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/emulator_device.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/thread.h"

namespace mkii {
namespace {

std::unique_ptr<EmulatorDevice> instance;
// Large enough for any frame the emulator sends (a page of flash with its frame).
constexpr uint32_t kDrainBufferSize = 1024;
// A release asked for by a message pumped during the set-up wait must not destroy the
// link under its own set-up; it happens when the set-up returns.
bool settingUp = false;
bool releaseAfterSetUp = false;

std::unique_ptr<usb::UsbAccess> CreateBackend() {
  try {
    return usb::CreateUsbAccess();
  } catch (const std::exception& error) {
    std::printf("The USB access layer could not be created: %s\n", error.what());
    return nullptr;
  }
}

usb::Status MakeEvent(std::unique_ptr<ManualResetEvent>& event, bool initiallySet) {
  try {
    event = std::make_unique<ManualResetEvent>(initiallySet);
    return usb::kSuccess;
  } catch (const std::bad_alloc&) {
    return usb::kInsufficientResources;
  }
}

void PrintEventFailure(const std::unique_ptr<ManualResetEvent>& event, usb::Status status, const std::string& text) {
  std::printf("DriverInit: OsEventCreate() failed on event 0x%p: error 0x%lx (\"%s\")\n",
              static_cast<const void*>(&event), static_cast<unsigned long>(status), text.c_str());
}

}  // namespace

EmulatorDevice* GetEmulatorDevice() {
  if (instance) return instance.get();
  try {
    instance = std::make_unique<EmulatorDevice>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // Published before the set-up: a command run from the messages pumped during the wait
  // finds this link (not ready yet) instead of starting a second one.
  settingUp = true;
  instance->OpenEmulatorLink();
  settingUp = false;
  if (releaseAfterSetUp) {
    releaseAfterSetUp = false;
    instance.reset();
    return nullptr;
  }
  return instance.get();
}

void NoteInProtocolTrace(std::string_view text) {
  if (instance && instance->trace_) instance->trace_->Note(text);
}

void ReleaseEmulatorDevice() {
  if (settingUp) {
    releaseAfterSetUp = true;
    return;
  }
  instance.reset();
}

void AbandonEmulatorDevice() { static_cast<void>(instance.release()); }

std::string Stat2Str(usb::Status status) {
  return instance ? instance->StatusText(status) : usb::CommonStatusText(status);
}

EmulatorDevice::EmulatorDevice() : trace_(ProtocolTrace::FromEnvironment()) {}

EmulatorDevice::~EmulatorDevice() { DriverUninit(); }

usb::Status EmulatorDevice::OpenEmulatorLink() {
  matchEntry_ = usb::MatchEntry{usb::kAtmelVendorId, usb::kJtagIceMkIIProductId, {}};
  if (const char* serial = std::getenv(kSerialEnvironmentVariable)) matchEntry_.serialNumber = serial;
  if (trace_) trace_->Note("backend " + usb::UsbBackendName());
  const usb::Status status = DriverInit(matchEntry_, usb::UsbBackendName(), context_);
  WaitForFirstAttach();
  return status;
}

usb::Status EmulatorDevice::DriverInit(const usb::MatchEntry& match, const std::string& driverName,
                                       DriverContext& context) {
  // Choosing the backend stands where a USB library would be told its kernel driver's name.
  driverHandle_ = CreateBackend();
  if (!driverHandle_) {
    std::printf("Error: Could not set driver name to %s, exiting\n", driverName.c_str());
    return usb::kDriverNameFailed;
  }
  if (const usb::Status status = MakeEvent(context.attachEvent, false); status != usb::kSuccess) {
    PrintEventFailure(context.attachEvent, status, StatusText(status));
    return status;
  }
  // listMutex is a std::mutex: it exists with the context and cannot fail to be made.
  // The released event starts signalled, so a detach of the device in use never blocks on it.
  if (const usb::Status status = MakeEvent(context.deviceReleasedEvent, true); status != usb::kSuccess) {
    PrintEventFailure(context.deviceReleasedEvent, status, StatusText(status));
    return status;
  }
  usb::DeviceListener listener{
      [this](usb::DeviceHandle device, const usb::DeviceInfo& info) { return DeviceAttach(device, info); },
      [this](usb::DeviceHandle device) { DeviceDetach(device); }};
  const usb::Status status = driverHandle_->Init(match, std::move(listener));
  if (status != usb::kSuccess) {
    std::printf("DriverInit: failed to initialize USB driver: error 0x%lx (\"%s\")\n",
                static_cast<unsigned long>(status), StatusText(status).c_str());
    return status;
  }
  driverInitialised_ = true;
  return usb::kSuccess;
}

void EmulatorDevice::WaitForFirstAttach() {
  if (!context_.attachEvent) return;  // the set-up failed before the event existed
  for (int round = 0; round < kAttachWaitRounds; ++round) {
    const WaitResult result = context_.attachEvent->Wait(kWaitStep);
    PumpThreadMessages();  // keeps the host's windows alive during the wait
    if (result == WaitResult::Signalled) break;
  }
  std::lock_guard lock(context_.listMutex);
  if (context_.activeDevice) deviceHandle_ = context_.activeDevice->handle;
}

void EmulatorDevice::DriverUninit() {
  // Stop the backend first: once Uninit returns no notification runs, so the events and the
  // list below can go without one still using them.
  if (driverHandle_ && driverInitialised_) driverHandle_->Uninit();
  driverInitialised_ = false;
  std::lock_guard lock(context_.listMutex);
  ForgetDevice();
  context_.activeDevice = nullptr;
  context_.deviceList.clear();
  context_.deviceCount = 0;
  context_.attachEvent.reset();
  context_.deviceReleasedEvent.reset();
}

bool EmulatorDevice::DeviceAttach(usb::DeviceHandle device, const usb::DeviceInfo& info) {
  try {
    std::lock_guard lock(context_.listMutex);
    context_.deviceList.push_back(
        DeviceEntry{device, info.vendorId, info.productId, info.interfaceNumber, info.alternateSetting});
    ++context_.deviceCount;
  } catch (const std::bad_alloc&) {
    std::printf("DeviceAttach: failed allocating memory\n");
    return false;
  }
  AttachDevice(device);
  if (context_.attachEvent) context_.attachEvent->Set();
  return true;
}

void EmulatorDevice::AttachDevice(usb::DeviceHandle /*device*/) {
  usb::DeviceHandle active = 0;
  {
    std::lock_guard lock(context_.listMutex);
    if (ready_) return;  // a second emulator is listed, not used
    if (!context_.activeDevice && !context_.deviceList.empty()) context_.activeDevice = &context_.deviceList.front();
    if (!context_.activeDevice) return;
    // Transfers go to the device whose information the pipes come from, which need not be
    // the one that just arrived (the first listed wins).
    active = context_.activeDevice->handle;
    deviceHandle_ = active;
  }
  // Asked outside the lock: the backend is never called with listMutex held.
  usb::DeviceInfo info;
  const bool known = driverHandle_->GetDeviceInfo(active, info) == usb::kSuccess;
  std::lock_guard lock(context_.listMutex);
  const bool stillActive = context_.activeDevice && context_.activeDevice->handle == active;
  if (ready_ || !stillActive || !known) return;
  deviceInfo_ = std::move(info);
  ScanPipes();
}

void EmulatorDevice::ScanPipes() {
  pipes_ = deviceInfo_->pipes;
  pipeCount_ = static_cast<uint32_t>(pipes_.size());
  if (pipes_.empty()) return;
  for (uint32_t index = 0; index < pipeCount_; ++index) {
    const usb::Pipe& pipe = pipes_[index];
    const auto signedIndex = static_cast<int32_t>(index);
    if (pipe.type == usb::PipeType::Control) {
      controlPipeIndex_ = signedIndex;
    } else if (pipe.direction == usb::PipeDirection::In) {
      inPipeIndex_ = signedIndex;
    } else if (pipe.direction == usb::PipeDirection::Out) {
      outPipeIndex_ = signedIndex;
    }
  }
  ready_ = true;
}

void EmulatorDevice::DeviceDetach(usb::DeviceHandle device) {
  DetachDevice();  // any detach, also of a listed emulator not in use, stops the link
  bool removedActive = false;
  {
    std::lock_guard lock(context_.listMutex);
    for (auto entry = context_.deviceList.begin(); entry != context_.deviceList.end(); ++entry) {
      if (entry->handle != device) continue;
      if (&*entry == context_.activeDevice) {
        context_.activeDevice = nullptr;
        removedActive = true;
      }
      context_.deviceList.erase(entry);
      --context_.deviceCount;
      break;
    }
  }
  if (removedActive && context_.deviceReleasedEvent) {
    while (context_.deviceReleasedEvent->Wait(kWaitStep) != WaitResult::Signalled) {
    }
  }
}

void EmulatorDevice::DetachDevice() {
  std::lock_guard lock(context_.listMutex);
  ForgetDevice();
}

void EmulatorDevice::ForgetDevice() {
  deviceHandle_ = 0;
  ready_ = false;
  deviceInfo_.reset();
  pipes_.clear();
  pipeCount_ = 0;
  inPipeIndex_ = -1;
  outPipeIndex_ = -1;
  controlPipeIndex_ = -1;
}

std::optional<EmulatorDevice::TransferTarget> EmulatorDevice::TargetOf(int32_t pipeIndex) const {
  if (!ready_ || deviceHandle_ == 0 || !deviceInfo_ || pipeIndex < 0) return std::nullopt;
  return TransferTarget{deviceHandle_, pipes_[static_cast<size_t>(pipeIndex)].number};
}

usb::Status EmulatorDevice::BulkWrite(const uint8_t* data, uint32_t count, uint32_t& transferred) {
  transferred = 0;
  std::optional<TransferTarget> target;
  {
    std::lock_guard lock(context_.listMutex);
    target = TargetOf(outPipeIndex_);
  }
  usb::Status status = usb::kNotReady;
  if (target && (!data || count == 0)) {
    status = usb::kInvalidParameter;
  } else if (target) {
    // The backend's transfer takes a mutable buffer for both directions; a write only reads it.
    status = Transfer(*target, usb::TransferDirection::Write, const_cast<uint8_t*>(data), count, transferred,
                      kBulkWriteTimeoutMs);
  }
  if (trace_) trace_->Record(TraceDirection::Write, status, std::span(data, data ? count : 0));
  return status;
}

usb::Status EmulatorDevice::BulkRead(uint8_t* buffer, uint32_t size, uint32_t& received, uint32_t timeoutMs) {
  return Read(buffer, size, received, timeoutMs, TraceDirection::Read);
}

usb::Status EmulatorDevice::BulkReadUnlessSet(uint8_t* buffer, uint32_t size, uint32_t& received, uint32_t timeoutMs,
                                              const ManualResetEvent& interrupt) {
  return Read(buffer, size, received, timeoutMs, TraceDirection::Read, &interrupt);
}

int EmulatorDevice::DrainIfOutOfStep() {
  if (!outOfStep_.exchange(false)) return 0;
  std::vector<uint8_t> scratch(kDrainBufferSize);
  int dropped = 0;
  uint32_t received = 0;
  while (dropped < kDrainFrameLimit && Read(scratch.data(), kDrainBufferSize, received, kDrainReadTimeoutMs,
                                            TraceDirection::Dropped) == usb::kSuccess) {
    ++dropped;
  }
  return dropped;
}

usb::Status EmulatorDevice::Read(uint8_t* buffer, uint32_t size, uint32_t& received, uint32_t timeoutMs,
                                 TraceDirection traced, const ManualResetEvent* interrupt) {
  received = 0;
  std::optional<TransferTarget> target;
  {
    std::lock_guard lock(context_.listMutex);
    target = TargetOf(inPipeIndex_);
  }
  usb::Status status = usb::kNotReady;
  if (target && (!buffer || size == 0)) {
    status = usb::kInvalidParameter;
  } else if (target) {
    status = Transfer(*target, usb::TransferDirection::Read, buffer, size, received, timeoutMs, interrupt);
  }
  if (trace_) trace_->Record(traced, status, std::span<const uint8_t>(buffer, received));
  return status;
}

usb::Status EmulatorDevice::Transfer(const TransferTarget& target, usb::TransferDirection direction, uint8_t* buffer,
                                     uint32_t length, uint32_t& transferred, uint32_t timeoutMs,
                                     const ManualResetEvent* interrupt) {
  const usb::Status status = interrupt != nullptr
                                 ? driverHandle_->InterruptibleRead(target.device, target.pipeNumber, buffer, length,
                                                                    transferred, timeoutMs, *interrupt)
                                 : driverHandle_->Transfer(target.device, target.pipeNumber, direction, buffer, length,
                                                           transferred, timeoutMs);
  if (transferred > length) transferred = length;  // never report more than the buffer holds
  return status;
}

std::string EmulatorDevice::StatusText(usb::Status status) const {
  return driverHandle_ ? driverHandle_->StatusText(status) : usb::CommonStatusText(status);
}

uint32_t EmulatorDevice::DeviceCount() {
  std::lock_guard lock(context_.listMutex);
  return context_.deviceCount;
}

usb::DeviceHandle EmulatorDevice::CurrentDeviceHandle() {
  std::lock_guard lock(context_.listMutex);
  return deviceHandle_;
}

}  // namespace mkii
