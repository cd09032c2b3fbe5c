// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/event.h"

namespace mkii {

ManualResetEvent::ManualResetEvent(bool initiallySet) : set_(initiallySet) {}

ManualResetEvent::~ManualResetEvent() = default;

void ManualResetEvent::Set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  WakeWatches();
}

void ManualResetEvent::Reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool ManualResetEvent::IsSet() const {
  std::lock_guard lock(mutex_);
  return set_;
}

WaitResult ManualResetEvent::Wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return set_; }) ? WaitResult::Signalled : WaitResult::TimedOut;
}

}  // namespace mkii
