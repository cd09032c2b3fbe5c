// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/host_window.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// One message sent from a foreign thread, waiting for the owner's pump.
struct PendingMessage {
  uint32_t window;
  uint32_t message;
  uint32_t wparam;
  std::string text;
  bool done = false;
  intptr_t result = 0;
};

struct Window {
  MkiiWindowProc proc;
  void* context;
  std::thread::id owner;
};

class WindowRegistry {
 public:
  uint32_t Create(MkiiWindowProc proc, void* context) {
    std::lock_guard lock(mutex_);
    uint32_t handle = nextHandle_++;
    if (nextHandle_ == 0) nextHandle_ = 1;
    windows_[handle] = Window{proc, context, std::this_thread::get_id()};
    return handle;
  }

  void Destroy(uint32_t handle) {
    std::lock_guard lock(mutex_);
    windows_.erase(handle);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if ((*it)->window == handle) {
        (*it)->done = true;
        (*it)->result = 0;
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    delivered_.notify_all();
  }

  intptr_t Send(uint32_t handle, uint32_t message, uint32_t wparam, const char* text) {
    std::unique_lock lock(mutex_);
    auto found = windows_.find(handle);
    if (found == windows_.end()) return 0;
    if (found->second.owner == std::this_thread::get_id()) {
      Window window = found->second;
      lock.unlock();
      return window.proc(window.context, message, wparam, text);
    }
    auto pending =
        std::make_shared<PendingMessage>(PendingMessage{handle, message, wparam, text ? text : "", false, 0});
    pending_.push_back(pending);
    delivered_.wait(lock, [&] { return pending->done; });
    return pending->result;
  }

  void Pump() {
    const auto self = std::this_thread::get_id();
    for (;;) {
      std::unique_lock lock(mutex_);
      std::shared_ptr<PendingMessage> next;
      Window window{};
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        auto found = windows_.find((*it)->window);
        if (found != windows_.end() && found->second.owner == self) {
          next = *it;
          window = found->second;
          pending_.erase(it);
          break;
        }
      }
      if (!next) break;
      lock.unlock();
      const intptr_t result = window.proc(window.context, next->message, next->wparam, next->text.c_str());
      lock.lock();
      next->result = result;
      next->done = true;
      delivered_.notify_all();
    }
    if (MkiiPumpHook hook = hook_.load()) hook();
  }

  MkiiPumpHook SetHook(MkiiPumpHook hook) { return hook_.exchange(hook); }

 private:
  std::mutex mutex_;
  std::condition_variable delivered_;
  std::map<uint32_t, Window> windows_;
  std::deque<std::shared_ptr<PendingMessage>> pending_;
  uint32_t nextHandle_ = 1;
  std::atomic<MkiiPumpHook> hook_{nullptr};
};

WindowRegistry& Registry() {
  static WindowRegistry registry;
  return registry;
}

}  // namespace

extern "C" {

uint32_t MkiiCreateHostWindow(MkiiWindowProc proc, void* context) { return Registry().Create(proc, context); }

void MkiiDestroyHostWindow(uint32_t window) { Registry().Destroy(window); }

intptr_t MkiiSendMessage(uint32_t window, uint32_t message, uint32_t wparam, const char* text) {
  return Registry().Send(window, message, wparam, text);
}

void MkiiPumpMessages(void) { Registry().Pump(); }

MkiiPumpHook MkiiSetPumpHook(MkiiPumpHook hook) { return Registry().SetHook(hook); }

}  // extern "C"
