// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Ties the platform's message pump and Qt's event loop together for its lifetime: while Qt
// waits for events, report lines that other threads send to this thread's host windows are
// still delivered; while the agent waits (and pumps), Qt still processes its events.

#include <QTimer>

namespace mkii {

class QtMessagePump {
 public:
  QtMessagePump();
  ~QtMessagePump();
  QtMessagePump(const QtMessagePump&) = delete;
  QtMessagePump& operator=(const QtMessagePump&) = delete;

 private:
  QTimer timer_;
};

}  // namespace mkii
