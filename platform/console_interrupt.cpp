// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/console_interrupt.h"

#include <atomic>
#include <csignal>

namespace mkii {
namespace {

std::atomic<const Wakeup*> activeWakeup{nullptr};
struct sigaction previousInt {};
struct sigaction previousTerm {};

extern "C" void OnStopSignal(int) {
  if (const Wakeup* wakeup = activeWakeup.load()) wakeup->Raise();
}

}  // namespace

ConsoleInterrupt::ConsoleInterrupt() {
  activeWakeup = &wakeup_;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previousInt);
  sigaction(SIGTERM, &action, &previousTerm);
}

ConsoleInterrupt::~ConsoleInterrupt() {
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGTERM, &previousTerm, nullptr);
  activeWakeup = nullptr;
}

}  // namespace mkii
