// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/interrupt.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <csignal>
#include <cstring>
#endif

#include <atomic>

namespace mkii::cli {
namespace {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr char kNotice[] = "\nmkii: stopping after the current page (Ctrl-C again to quit at once)\n";

#ifdef _WIN32
// Runs on a thread of its own that the console starts.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (interrupted.exchange(true)) ExitProcess(kExitInterrupted);
  DWORD ignored = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), kNotice, sizeof kNotice - 1, &ignored, nullptr);
  return TRUE;
}
#else
void OnInterrupt(int) {
  if (interrupted.exchange(true)) _exit(kExitInterrupted);
  [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, kNotice, sizeof kNotice - 1);
}
#endif

}  // namespace

void CatchInterrupts() {
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
#endif
}

bool InterruptRequested() { return interrupted.load(); }

}  // namespace mkii::cli
