// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One host call at a time reaches the command layer, whichever thread it comes from: the
// link carries one exchange at a time, and the caches and breakpoint tables behind it are
// the process's one copy. A call that finds another in progress waits for it, pumping its
// thread's messages meanwhile, so that report lines the other call sends to a window this
// thread owns still arrive. A call that a running target refuses anyway (memory, registers,
// breakpoints) is refused at once while Run waits, rather than waiting for the run to end.

#include <type_traits>

#include "commands/agent_status.h"

namespace mkii {

enum class WhileRunning { Wait, Refuse };

class AgentCallLock {
 public:
  explicit AgentCallLock(WhileRunning whileRunning);
  ~AgentCallLock();
  AgentCallLock(const AgentCallLock&) = delete;
  AgentCallLock& operator=(const AgentCallLock&) = delete;

  // The target runs and this call is one a running target refuses: the lock is not held.
  bool Refused() const { return !held_; }

 private:
  bool held_ = false;
};

// A callback that takes the lock for the whole call.
template <auto Callback, WhileRunning kWhileRunning>
struct Serialized;

template <typename Result, typename... Args, Result (*Callback)(Args...), WhileRunning kWhileRunning>
struct Serialized<Callback, kWhileRunning> {
  static Result Call(Args... args) {
    const AgentCallLock lock(kWhileRunning);
    if constexpr (kWhileRunning == WhileRunning::Refuse) {
      static_assert(std::is_same_v<Result, AgentStatus>);
      if (lock.Refused()) return kStatusTargetRunning;
    }
    return Callback(args...);
  }
};

}  // namespace mkii
