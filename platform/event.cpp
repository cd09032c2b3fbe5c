// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/event.h"

#include <map>
#include <string>

namespace mkii {

void ManualResetEvent::Set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  changed_.notify_all();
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

EventHandle CreateNamedEvent(std::string_view name, bool initiallySet) {
  static std::mutex registryMutex;
  static std::map<std::string, std::weak_ptr<ManualResetEvent>, std::less<>> registry;
  std::lock_guard lock(registryMutex);
  auto found = registry.find(name);
  if (found != registry.end()) {
    if (auto existing = found->second.lock()) return existing;
  }
  auto created = std::make_shared<ManualResetEvent>(initiallySet);
  registry[std::string(name)] = created;
  return created;
}

}  // namespace mkii
