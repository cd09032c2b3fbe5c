// SPDX-License-Identifier: GPL-3.0-or-later
#include "agent/call_lock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/run_state.h"
#include "platform/thread.h"

namespace mkii {
namespace {

// Short enough that a thread waiting here pumps its messages well within every 100 ms.
constexpr std::chrono::milliseconds kLockStep{20};

// The lock, held by one thread at a time and again by the thread that holds it: a report
// handler that Run's wait dispatches may call back into the agent. (A condition variable
// rather than a timed mutex, whose timed lock the thread sanitizer cannot follow.)
class CallGate {
 public:
  // True once this thread holds the gate; false after waiting a step for it.
  bool TryEnterFor(std::chrono::milliseconds step) {
    std::unique_lock lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == self) {
      ++depth_;
      return true;
    }
    if (!freed_.wait_for(lock, step, [this] { return depth_ == 0; })) return false;
    owner_ = self;
    depth_ = 1;
    return true;
  }

  void Leave() {
    std::lock_guard lock(mutex_);
    if (--depth_ > 0) return;
    owner_ = {};
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::thread::id owner_;
  int depth_ = 0;
};

CallGate& Gate() {
  static CallGate gate;
  return gate;
}

}  // namespace

AgentCallLock::AgentCallLock(WhileRunning whileRunning) {
  while (!Gate().TryEnterFor(kLockStep)) {
    if (whileRunning == WhileRunning::Refuse && TargetIsRunning()) return;
    PumpThreadMessages();
  }
  held_ = true;
}

AgentCallLock::~AgentCallLock() {
  if (held_) Gate().Leave();
}

}  // namespace mkii
