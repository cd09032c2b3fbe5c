// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Manual-reset events: Windows kernel events on Windows, a stand-in for them elsewhere.
// Named events live in this process only: no other process can reach them, so two hosts
// never stop each other's target or share each other's programming jobs.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace mkii {

enum class WaitResult { Signalled, TimedOut };

class ManualResetEvent {
 public:
  explicit ManualResetEvent(bool initiallySet = false);
  ~ManualResetEvent();
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  WaitResult Wait(std::chrono::milliseconds timeout) const;
#ifdef _WIN32
  // The kernel event, for a wait on it together with other objects.
  void* NativeHandle() const { return handle_; }
#endif

  // While a Watch lives, its wake runs after each Set, on the thread that sets the event: a
  // wait on something else (a condition of its own) ends as soon as the event is set. wake
  // must neither set nor reset events.
  class Watch {
   public:
    Watch(const ManualResetEvent& event, std::function<void()> wake);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    friend class ManualResetEvent;
    const ManualResetEvent& event_;
    std::function<void()> wake_;
  };

 private:
  void WakeWatches() const;

  mutable std::mutex watchesMutex_;
  mutable std::vector<const Watch*> watches_;
#ifdef _WIN32
  void* handle_;  // an unnamed kernel event
#else
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_;
#endif
};

using EventHandle = std::shared_ptr<ManualResetEvent>;

// Creates the named event, or opens it while another holder keeps it alive (the
// initial state then applies only to a new one), as CreateEvent does.
EventHandle CreateNamedEvent(std::string_view name, bool initiallySet);

}  // namespace mkii
