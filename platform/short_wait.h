// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A wait that usually ends within microseconds (a simulated core reaching a breakpoint a
// few hundred cycles on, the next continue right after a stop) watches its condition for a
// short while before it sleeps: waking a sleeping thread on an idle processor costs tens of
// microseconds, more than the whole wait.

#include <chrono>

namespace mkii {

inline constexpr std::chrono::microseconds kShortWait{100};

// True once done() holds; false when until came first.
template <typename Done>
bool WatchUntil(Done done, std::chrono::steady_clock::time_point until) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();  // lets the sibling hardware thread run
#endif
  }
  return true;
}

}  // namespace mkii
