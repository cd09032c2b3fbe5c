// SPDX-License-Identifier: GPL-3.0-or-later
// The USB access backend over the bench: attach and detach notifications come from a thread
// of the backend's own, like a USB library's event thread; transfers run on the caller's.

#include "sim/emulator/simulated_usb.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "sim/emulator/bench.h"

namespace mkii::sim {
namespace {

using Clock = std::chrono::steady_clock;

struct Attachment {
  std::shared_ptr<SimulatedEmulator> emulator;
  uint64_t generation = 0;
  bool declined = false;
};

struct Task {
  enum class Kind { Attach, Detach } kind = Kind::Attach;
  Clock::time_point due;
  std::shared_ptr<SimulatedEmulator> emulator;
  uint64_t generation = 0;
};

usb::DeviceInfo InfoFor(const SimulatedEmulator& emulator) {
  usb::DeviceInfo info;
  info.vendorId = usb::kAtmelVendorId;
  info.productId = usb::kJtagIceMkIIProductId;
  info.interfaceNumber = 0;
  info.alternateSetting = 0;
  info.pipes = {
      {kControlPipe, usb::PipeType::Control, usb::PipeDirection::InOut, kMaxPacketSize},
      {kBulkOutPipe, usb::PipeType::Bulk, usb::PipeDirection::Out, kMaxPacketSize},
      {kBulkInPipe, usb::PipeType::Bulk, usb::PipeDirection::In, kMaxPacketSize},
  };
  info.serialNumber = emulator.SerialNumber();
  return info;
}

class SimulatedUsbAccess final : public usb::UsbAccess, public BenchObserver {
 public:
  ~SimulatedUsbAccess() override { Uninit(); }

  usb::Status Init(const usb::MatchEntry& match, usb::DeviceListener listener) override {
    Uninit();
    {
      std::lock_guard lock(mutex_);
      match_ = match;
      listener_ = std::move(listener);
      stopping_ = false;
      running_ = true;
    }
    thread_ = std::thread([this] { EventLoop(); });
    Bench::Instance().AddObserver(this);
    return usb::kSuccess;
  }

  void Uninit() override {
    Bench::Instance().RemoveObserver(this);
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      running_ = false;
      stopping_ = true;
      tasks_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // Uninit from inside a notification: the loop ends after it returns
      } else {
        thread_.join();
      }
    }
    std::lock_guard lock(mutex_);
    attached_.clear();
    detached_.clear();
  }

  usb::Status GetDeviceInfo(usb::DeviceHandle device, usb::DeviceInfo& info) override {
    auto attachment = Find(device);
    if (!attachment) return kStatusUnknownDevice;
    info = InfoFor(*attachment->emulator);
    return usb::kSuccess;
  }

  usb::Status Transfer(usb::DeviceHandle device, uint32_t pipe, usb::TransferDirection direction, uint8_t* buffer,
                       uint32_t length, uint32_t& transferred, uint32_t timeoutMs) override {
    return Move(device, pipe, direction, buffer, length, transferred, timeoutMs, nullptr);
  }

  // The emulator's read watches the interrupt: it ends as soon as the event is set.
  usb::Status InterruptibleRead(usb::DeviceHandle device, uint32_t pipe, uint8_t* buffer, uint32_t length,
                                uint32_t& transferred, uint32_t timeoutMs, const ManualResetEvent& interrupt) override {
    return Move(device, pipe, usb::TransferDirection::Read, buffer, length, transferred, timeoutMs, &interrupt);
  }

  std::string StatusText(usb::Status status) const override {
    switch (status) {
      case kStatusDeviceUnplugged:
        return "The simulated JTAGICE mkII was unplugged";
      case kStatusNoSuchPipe:
        return "The simulated JTAGICE mkII has no bulk pipe with that number and direction";
      case kStatusUnknownDevice:
        return "No simulated JTAGICE mkII is attached under that handle";
      case kStatusNotInitialised:
        return "The simulated USB access is not initialised";
      case kStatusOverflow:
        return "The simulated JTAGICE mkII sent a longer frame than the read buffer holds (USB overflow)";
      case kStatusWriteFailed:
        return "The simulated JTAGICE mkII did not take the frame (USB I/O error)";
      case kStatusStateUnusable: {
        std::lock_guard lock(mutex_);
        return "The simulated JTAGICE mkII cannot start: " + stateProblem_;
      }
      default:
        return usb::CommonStatusText(status);
    }
  }

  // --- Bench notifications (bench lock held: only queue work) -----------------------------

  void OnPlugged(const std::shared_ptr<SimulatedEmulator>& emulator, std::chrono::milliseconds delay) override {
    std::lock_guard lock(mutex_);
    if (!running_ || !Matches(*emulator)) return;
    tasks_.push_back({Task::Kind::Attach, Clock::now() + delay, emulator, emulator->PlugGeneration()});
    wake_.notify_all();
  }

  void OnUnplugged(const std::shared_ptr<SimulatedEmulator>& emulator) override {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    // An attach still pending is simply forgotten: the device never appeared.
    std::erase_if(tasks_,
                  [&](const Task& task) { return task.emulator == emulator && task.kind == Task::Kind::Attach; });
    tasks_.push_back({Task::Kind::Detach, Clock::now(), emulator, 0});
    wake_.notify_all();
  }

 private:
  usb::Status Move(usb::DeviceHandle device, uint32_t pipe, usb::TransferDirection direction, uint8_t* buffer,
                   uint32_t length, uint32_t& transferred, uint32_t timeoutMs, const ManualResetEvent* interrupt) {
    transferred = 0;
    if (buffer == nullptr || length == 0) return usb::kInvalidParameter;
    auto attachment = Find(device);
    if (!attachment) return Missing(device);
    auto& emulator = *attachment->emulator;
    if (!emulator.IsPlugged() || emulator.PlugGeneration() != attachment->generation) return kStatusDeviceUnplugged;
    if (const std::string& problem = emulator.StateProblem(); !problem.empty()) {
      std::lock_guard lock(mutex_);
      stateProblem_ = problem;
      return kStatusStateUnusable;
    }
    if (direction == usb::TransferDirection::Write) {
      if (pipe != kBulkOutPipe) return kStatusNoSuchPipe;
      if (const WriteOutcome outcome = emulator.HostWrite(std::span<const uint8_t>(buffer, length)); outcome.failed) {
        return outcome.status != 0 ? outcome.status : kStatusWriteFailed;
      }
      transferred = length;
      return usb::kSuccess;
    }
    if (pipe != kBulkInPipe) return kStatusNoSuchPipe;
    const auto outcome = emulator.HostRead(std::span(buffer, length), std::chrono::milliseconds(timeoutMs),
                                           attachment->generation, interrupt);
    switch (outcome.result) {
      case ReadOutcome::Result::Frame:
        transferred = outcome.transferred;
        return usb::kSuccess;
      case ReadOutcome::Result::Overflow:
        transferred = outcome.transferred;
        return kStatusOverflow;
      case ReadOutcome::Result::Timeout:
        return usb::kTimeout;
      case ReadOutcome::Result::Unplugged:
        break;
    }
    return kStatusDeviceUnplugged;
  }

  usb::Status Missing(usb::DeviceHandle device) const {
    std::lock_guard lock(mutex_);
    if (!running_) return kStatusNotInitialised;
    return detached_.contains(device) ? kStatusDeviceUnplugged : kStatusUnknownDevice;
  }

  bool Matches(const SimulatedEmulator& emulator) const {
    if (match_.vendorId != usb::kAtmelVendorId || match_.productId != usb::kJtagIceMkIIProductId) return false;
    return match_.serialNumber.empty() || match_.serialNumber == emulator.SerialNumber();
  }

  std::optional<Attachment> Find(usb::DeviceHandle device) const {
    std::lock_guard lock(mutex_);
    auto found = attached_.find(device);
    if (found == attached_.end() || found->second.declined) return std::nullopt;
    return found->second;
  }

  void EventLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      auto next =
          std::min_element(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) { return a.due < b.due; });
      if (next == tasks_.end()) {
        wake_.wait(lock);
        continue;
      }
      if (const Clock::time_point due = next->due; due > Clock::now()) {
        wake_.wait_until(lock, due);  // a copy: the task list may change while we wait
        continue;
      }
      Task task = std::move(*next);
      tasks_.erase(next);
      if (task.kind == Task::Kind::Attach) {
        RunAttach(lock, task);
      } else {
        RunDetach(lock, task);
      }
    }
  }

  // Notifications run without the lock, so that they may call back into the backend.
  void RunAttach(std::unique_lock<std::mutex>& lock, const Task& task) {
    if (task.emulator->PlugGeneration() != task.generation || !task.emulator->IsPlugged()) return;
    const usb::DeviceHandle handle = nextHandle_++;
    attached_[handle] = {task.emulator, task.generation, false};
    auto onAttach = listener_.onAttach;
    lock.unlock();
    const bool accepted = !onAttach || onAttach(handle, InfoFor(*task.emulator));
    lock.lock();
    if (!accepted) {
      if (auto found = attached_.find(handle); found != attached_.end()) found->second.declined = true;
    }
  }

  void RunDetach(std::unique_lock<std::mutex>& lock, const Task& task) {
    std::vector<usb::DeviceHandle> gone;
    for (auto it = attached_.begin(); it != attached_.end();) {
      if (it->second.emulator == task.emulator) {
        if (!it->second.declined) gone.push_back(it->first);
        detached_.insert(it->first);
        it = attached_.erase(it);
      } else {
        ++it;
      }
    }
    auto onDetach = listener_.onDetach;
    lock.unlock();
    for (auto handle : gone) {
      if (onDetach) onDetach(handle);
    }
    lock.lock();
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  usb::MatchEntry match_;
  usb::DeviceListener listener_;
  std::vector<Task> tasks_;
  std::map<usb::DeviceHandle, Attachment> attached_;
  std::set<usb::DeviceHandle> detached_;  // handles of devices gone: their transfers say so
  usb::DeviceHandle nextHandle_ = 1;
  std::string stateProblem_;  // the text of kStatusStateUnusable
};

}  // namespace

std::unique_ptr<usb::UsbAccess> CreateSimulatedUsbAccess() { return std::make_unique<SimulatedUsbAccess>(); }

}  // namespace mkii::sim

// MKII_USB=sim selects this backend. Every program that links the simulator keeps this
// object: sim/CMakeLists.txt makes the linker pull in this symbol.
extern "C" const bool mkii_sim_usb_backend_registered = [] {
  mkii::usb::RegisterUsbBackend(std::string(mkii::sim::kUsbBackendName), mkii::sim::CreateSimulatedUsbAccess);
  return true;
}();
