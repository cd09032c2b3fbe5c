// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The process's one USB link to the emulator. Created by the first command that needs
// it (which waits up to 2 s for the emulator to attach), released by Disconnect.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/protocol_trace.h"
#include "link/usb_access.h"
#include "platform/event.h"
#include "platform/module_pin.h"

namespace mkii {

class EmulatorDevice;

// The instance, created on first use; nullptr only when it could not be created.
EmulatorDevice* GetEmulatorDevice();
// Shuts the link down and destroys the instance; the next GetEmulatorDevice sets up anew.
void ReleaseEmulatorDevice();
// For the end of the process, once the system has ended every other thread: forgets the
// instance without shutting it down, since the backend's threads are gone and a lock they
// held may never be let go. The system closes the handles; the emulator is left for the
// next process to sign on to.
void AbandonEmulatorDevice();
// The USB layer's text for a status, for the user.
std::string Stat2Str(usb::Status status);
// Appends a note to the current link's protocol trace (nothing without a link or a trace):
// what a replay of the trace needs to show the same as the recorded run.
void NoteInProtocolTrace(std::string_view text);

inline constexpr uint32_t kBulkWriteTimeoutMs = 2000;
// Draining stale input: each read waits this long, and at most this many frames go.
inline constexpr uint32_t kDrainReadTimeoutMs = 10;
inline constexpr int kDrainFrameLimit = 64;
// The set-up waits this many steps of kWaitStep for the first attach (about 2 s).
inline constexpr int kAttachWaitRounds = 20;
// Optional: the serial number of the one emulator to use when several are plugged in.
inline constexpr char kSerialEnvironmentVariable[] = "MKII_USB_SERIAL";

// One attached emulator, in attach order.
struct DeviceEntry {
  usb::DeviceHandle handle = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint8_t interfaceNumber = 0;
  uint8_t alternateSetting = 0;
};

// Attach bookkeeping shared with the backend's notifications.
struct DriverContext {
  std::unique_ptr<ManualResetEvent> attachEvent;  // signalled by every attach
  // Guards the list and activeDevice, and the link's device fields (handle, information,
  // pipes, indices), which the notifications write and the transfers read.
  std::mutex listMutex;
  uint32_t deviceCount = 0;
  std::list<DeviceEntry> deviceList;
  const DeviceEntry* activeDevice = nullptr;  // an element of deviceList, or none
  std::unique_ptr<ManualResetEvent> deviceReleasedEvent;
};

class EmulatorDevice {
 public:
  // A link with no device, no backend and no USB activity yet.
  EmulatorDevice();
  // Stops the backend (waiting out a notification in flight), then frees the bookkeeping.
  ~EmulatorDevice();
  EmulatorDevice(const EmulatorDevice&) = delete;
  EmulatorDevice& operator=(const EmulatorDevice&) = delete;

  // Starts the backend and waits up to kAttachWaitRounds steps for an emulator, pumping the
  // thread's messages between steps. Its result is informational: a failed set-up leaves a
  // link whose transfers fail with usb::kNotReady.
  usb::Status OpenEmulatorLink();

  // One frame out (time-out 2000 ms).
  usb::Status BulkWrite(const uint8_t* data, uint32_t count, uint32_t& transferred);
  // One transfer in: whatever it delivered, at most size bytes.
  usb::Status BulkRead(uint8_t* buffer, uint32_t size, uint32_t& received, uint32_t timeoutMs);
  // The same transfer, ended early (as a time-out) once interrupt is set.
  usb::Status BulkReadUnlessSet(uint8_t* buffer, uint32_t size, uint32_t& received, uint32_t timeoutMs,
                                const ManualResetEvent& interrupt);
  bool IsReady() const { return ready_.load(); }

  // After a failed exchange the link may hold input nobody waits for (a late reply, an
  // event): marked, that input is read and dropped before the next command goes out, so
  // one stray frame cannot fail every later command. Costs a healthy exchange nothing.
  void MarkOutOfStep() { outOfStep_.store(true); }
  // Drains pending input when marked; returns the frames dropped.
  int DrainIfOutOfStep();

  // The backend's text for a status (the shared texts when there is no backend).
  std::string StatusText(usb::Status status) const;
  // The emulators the backend has announced and not taken back, used or not.
  uint32_t DeviceCount();
  // The handle transfers go to; 0 when none.
  usb::DeviceHandle CurrentDeviceHandle();

 private:
  friend void NoteInProtocolTrace(std::string_view text);

  // Where a transfer goes, taken under the lock so the transfer itself runs unlocked.
  struct TransferTarget {
    usb::DeviceHandle device;
    uint32_t pipeNumber;
  };

  usb::Status DriverInit(const usb::MatchEntry& match, const std::string& driverName, DriverContext& context);
  void DriverUninit();
  void WaitForFirstAttach();

  // The notifications, called on the backend's thread.
  bool DeviceAttach(usb::DeviceHandle device, const usb::DeviceInfo& info);
  void DeviceDetach(usb::DeviceHandle device);
  void AttachDevice(usb::DeviceHandle device);
  void DetachDevice();
  void ScanPipes();     // under listMutex
  void ForgetDevice();  // under listMutex

  std::optional<TransferTarget> TargetOf(int32_t pipeIndex) const;  // under listMutex
  usb::Status Read(uint8_t* buffer, uint32_t size, uint32_t& received, uint32_t timeoutMs, TraceDirection traced,
                   const ManualResetEvent* interrupt = nullptr);
  usb::Status Transfer(const TransferTarget& target, usb::TransferDirection direction, uint8_t* buffer, uint32_t length,
                       uint32_t& transferred, uint32_t timeoutMs, const ManualResetEvent* interrupt = nullptr);

  ModulePin pin_;                                 // the backend's threads run this module's code: first made, last gone
  std::unique_ptr<usb::UsbAccess> driverHandle_;  // the backend; set by DriverInit
  bool driverInitialised_ = false;                // its Init succeeded, so Uninit is due
  usb::DeviceHandle deviceHandle_ = 0;
  usb::MatchEntry matchEntry_;
  DriverContext context_;
  std::atomic<bool> ready_{false};  // written under listMutex, read by IsReady without it
  std::atomic<bool> outOfStep_{false};
  std::optional<usb::DeviceInfo> deviceInfo_;
  std::vector<usb::Pipe> pipes_;
  uint32_t pipeCount_ = 0;
  int32_t inPipeIndex_ = -1;
  int32_t outPipeIndex_ = -1;
  int32_t controlPipeIndex_ = -1;
  std::unique_ptr<ProtocolTrace> trace_;
};

}  // namespace mkii
