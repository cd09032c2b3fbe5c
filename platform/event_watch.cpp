// SPDX-License-Identifier: GPL-3.0-or-later
// The watches of a manual-reset event, the same on every platform.
#include <algorithm>

#include "platform/event.h"

namespace mkii {

ManualResetEvent::Watch::Watch(const ManualResetEvent& event, std::function<void()> wake)
    : event_(event), wake_(std::move(wake)) {
  std::lock_guard lock(event_.watchesMutex_);
  event_.watches_.push_back(this);
}

ManualResetEvent::Watch::~Watch() {
  std::lock_guard lock(event_.watchesMutex_);
  std::erase(event_.watches_, this);
}

void ManualResetEvent::WakeWatches() const {
  std::lock_guard lock(watchesMutex_);
  for (const Watch* watch : watches_) watch->wake_();
}

}  // namespace mkii
