// SPDX-License-Identifier: GPL-3.0-or-later
// Manual-reset events as unnamed kernel events: their names stay in this process's own
// registry, never in the session's object namespace.
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "platform/event.h"

namespace mkii {

ManualResetEvent::ManualResetEvent(bool initiallySet)
    : handle_(CreateEventW(nullptr, TRUE, initiallySet ? TRUE : FALSE, nullptr)) {
  if (handle_ == nullptr)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateEvent");
}

ManualResetEvent::~ManualResetEvent() { CloseHandle(handle_); }

void ManualResetEvent::Set() {
  SetEvent(handle_);
  WakeWatches();
}

void ManualResetEvent::Reset() { ResetEvent(handle_); }

bool ManualResetEvent::IsSet() const { return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }

WaitResult ManualResetEvent::Wait(std::chrono::milliseconds timeout) const {
  const auto milliseconds =
      static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1));
  return WaitForSingleObject(handle_, milliseconds) == WAIT_OBJECT_0 ? WaitResult::Signalled : WaitResult::TimedOut;
}

}  // namespace mkii
