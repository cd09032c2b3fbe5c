// SPDX-License-Identifier: GPL-3.0-or-later
#include "agent/call_lock.h"

#include <chrono>
#include <mutex>

#include "agent/run_state.h"
#include "platform/thread.h"

namespace mkii {
namespace {

// Recursive: a report handler that Run's wait dispatches may call back into the agent.
std::recursive_timed_mutex& CallMutex() {
  static std::recursive_timed_mutex mutex;
  return mutex;
}

// Short enough that a thread waiting here pumps its messages well within every 100 ms.
constexpr std::chrono::milliseconds kLockStep{20};

}  // namespace

AgentCallLock::AgentCallLock(WhileRunning whileRunning) {
  while (!CallMutex().try_lock_for(kLockStep)) {
    if (whileRunning == WhileRunning::Refuse && TargetIsRunning()) return;
    PumpThreadMessages();
  }
  held_ = true;
}

AgentCallLock::~AgentCallLock() {
  if (held_) CallMutex().unlock();
}

}  // namespace mkii
