// SPDX-License-Identifier: GPL-3.0-or-later
// The console's control handler runs on a thread the system starts for it. For Ctrl-C and
// Ctrl-Break the process goes on; for the console window closing (or the user logging off,
// or a shutdown) the system ends the process when the handler returns, so the handler waits
// for the server's own end, within the few seconds the system grants.
#include <windows.h>

#include <mutex>

#include "platform/console_interrupt.h"

namespace mkii {
namespace {

constexpr DWORD kEndingGraceMs = 4500;  // the system ends the process after 5 s

std::mutex activeMutex;  // the handler's thread against the end
const Wakeup* activeWakeup = nullptr;

// Set when the server has ended; made once and kept, as the handler's thread may outlive it.
HANDLE EndedEvent() {
  static const HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return ended;
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  {
    const std::lock_guard lock(activeMutex);
    if (activeWakeup == nullptr) return FALSE;
    activeWakeup->Raise();
  }
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) WaitForSingleObject(EndedEvent(), kEndingGraceMs);
  return TRUE;
}

}  // namespace

ConsoleInterrupt::ConsoleInterrupt() {
  ResetEvent(EndedEvent());
  {
    const std::lock_guard lock(activeMutex);
    activeWakeup = &wakeup_;
  }
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

ConsoleInterrupt::~ConsoleInterrupt() {
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  {
    const std::lock_guard lock(activeMutex);
    activeWakeup = nullptr;
  }
  SetEvent(EndedEvent());
}

}  // namespace mkii
