// SPDX-License-Identifier: GPL-3.0-or-later
// The calling thread's services on Windows: Sleep, the thread's own message queue, and
// SendMessage to the host's window.
#include <windows.h>

#include <algorithm>

#include "platform/thread.h"

namespace mkii {

void SleepFor(std::chrono::milliseconds duration) {
  Sleep(static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(duration.count(), 0, INFINITE - 1)));
}

void PumpThreadMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      // The host's own loop must still see it.
      PostQuitMessage(static_cast<int>(message.wParam));
      return;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

intptr_t SendHostMessage(uint32_t window, uint32_t message, uint32_t wparam, const char* text) {
  if (window == 0) return 0;
  // Window handles are 32-bit values on every Windows, so the host's record holds them whole.
  const HWND target = reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
  return SendMessageA(target, message, wparam, reinterpret_cast<LPARAM>(text));
}

}  // namespace mkii
