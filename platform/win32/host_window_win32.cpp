// SPDX-License-Identifier: GPL-3.0-or-later
// Host windows on Windows are real windows: a message-only window whose procedure hands
// every application message (WM_USER and up) with its text to the host's handler. Sending
// is SendMessage, pumping is the thread's own message queue.
#include <windows.h>

#include <atomic>

#include "platform/host_window.h"
#include "platform/thread.h"

namespace {

constexpr wchar_t kClassName[] = L"MkiiHostWindow";
// Asks the owning thread to destroy a window that another thread let go of.
constexpr UINT kDestroyRequest = WM_APP + 0x3FFF;

struct Handler {
  MkiiWindowProc proc;
  void* context;
};

std::atomic<MkiiPumpHook> pumpHook{nullptr};

LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  } else if (message == kDestroyRequest) {
    DestroyWindow(window);
    return 0;
  } else if (message == WM_NCDESTROY) {
    delete reinterpret_cast<Handler*>(SetWindowLongPtrW(window, GWLP_USERDATA, 0));
  } else if (message >= WM_USER) {
    if (const auto* handler = reinterpret_cast<const Handler*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
      return handler->proc(handler->context, message, static_cast<uint32_t>(wparam),
                           reinterpret_cast<const char*>(lparam));
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

ATOM RegisterHostWindowClass() {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = HostWindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kClassName;
  return RegisterClassW(&windowClass);
}

HWND ToHwnd(uint32_t window) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(window)); }

}  // namespace

extern "C" {

uint32_t MkiiCreateHostWindow(MkiiWindowProc proc, void* context) {
  static const ATOM registered = RegisterHostWindowClass();
  if (registered == 0) return 0;
  auto* handler = new Handler{proc, context};
  const HWND window =
      CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), handler);
  if (window == nullptr) {
    delete handler;
    return 0;
  }
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window));
}

void MkiiDestroyHostWindow(uint32_t window) {
  const HWND target = ToHwnd(window);
  if (GetWindowThreadProcessId(target, nullptr) == GetCurrentThreadId()) {
    DestroyWindow(target);
  } else {
    PostMessageW(target, kDestroyRequest, 0, 0);
  }
}

intptr_t MkiiSendMessage(uint32_t window, uint32_t message, uint32_t wparam, const char* text) {
  return mkii::SendHostMessage(window, message, wparam, text);
}

void MkiiPumpMessages(void) {
  mkii::PumpThreadMessages();
  if (MkiiPumpHook hook = pumpHook.load()) hook();
}

MkiiPumpHook MkiiSetPumpHook(MkiiPumpHook hook) { return pumpHook.exchange(hook); }

}  // extern "C"
