// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A server's stop requests: while a ConsoleInterrupt lives, Ctrl-C and the system's request
// to end (SIGINT and SIGTERM on POSIX; Ctrl-C, Ctrl-Break and the console window closing on
// Windows) raise a wake-up that the server waits on, instead of ending the process, so that
// it can end its session and leave the target as it should. One lives at a time.

#include <chrono>

#include "platform/tcp_socket.h"

namespace mkii {

class ConsoleInterrupt {
 public:
  ConsoleInterrupt();
  ~ConsoleInterrupt();
  ConsoleInterrupt(const ConsoleInterrupt&) = delete;
  ConsoleInterrupt& operator=(const ConsoleInterrupt&) = delete;

  // Readable once a stop was asked for.
  NativeSocket Native() const { return wakeup_.Native(); }
  // True when a stop was asked for, at once or within timeout.
  bool WaitFor(std::chrono::milliseconds timeout) const {
    const NativeSocket handle = Native();
    return WaitReadable({&handle, 1}, timeout)[0];
  }

 private:
  Wakeup wakeup_;
};

}  // namespace mkii
