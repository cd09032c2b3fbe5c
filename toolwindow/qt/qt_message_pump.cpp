// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/qt/qt_message_pump.h"

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/host_window.h"

namespace mkii {
namespace {

// Often enough that a sender waits no noticeable time for its line.
constexpr std::chrono::milliseconds kPumpInterval{10};

std::atomic<int> liveCount{0};
std::atomic<MkiiPumpHook> hostHook{nullptr};  // a hook the host had installed, put back at the end
std::atomic<std::thread::id> guiThread;
thread_local bool insidePump = false;  // the Qt step and the platform step do not re-enter each other

class PumpScope {
 public:
  PumpScope() : outer_(insidePump) { insidePump = true; }
  ~PumpScope() { insidePump = outer_; }
  PumpScope(const PumpScope&) = delete;
  PumpScope& operator=(const PumpScope&) = delete;

 private:
  bool outer_;
};

// The platform's hook: any thread may pump, but only the window's thread runs Qt's events.
void ProcessQtEvents() {
  if (insidePump || std::this_thread::get_id() != guiThread || !QCoreApplication::instance()) return;
  const PumpScope scope;
  QCoreApplication::processEvents();
}

}  // namespace

QtMessagePump::QtMessagePump() {
  if (liveCount++ == 0) {
    guiThread = std::this_thread::get_id();
    hostHook = MkiiSetPumpHook(ProcessQtEvents);
  }
  timer_.setInterval(kPumpInterval);
  QObject::connect(&timer_, &QTimer::timeout, [] {
    const PumpScope scope;
    MkiiPumpMessages();
  });
  timer_.start();
}

QtMessagePump::~QtMessagePump() {
  timer_.stop();
  if (--liveCount == 0) MkiiSetPumpHook(hostHook.exchange(nullptr));
}

}  // namespace mkii
