// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/interrupt.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "sim/chip/state_file.h"

namespace mkii::cli {
namespace {

std::atomic<int> firstSignal{0};  // 0: none yet
static_assert(std::atomic<int>::is_always_lock_free);

// The quit state in two buffers: the run fills the one the handler does not read, then
// publishes it, so the handler never sees a half-written text.
constexpr size_t kQuitStateSize = 512;
std::array<std::array<char, kQuitStateSize>, 2> quitStates{};
std::atomic<int> publishedQuitState{0};

#ifdef _WIN32
constexpr int kInterruptSignal = 2;  // SIGINT's number, for the exit status

void WriteError(const char* text, size_t length) {
  DWORD ignored = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(length), &ignored, nullptr);
}
#else
constexpr int kInterruptSignal = SIGINT;

void WriteError(const char* text, size_t length) {
  [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, text, length);
}
#endif

void WriteError(const char* text) { WriteError(text, std::strlen(text)); }

// Only async-signal-safe calls from here on: these run in the handler.
[[noreturn]] void QuitAtOnce(int signal) {
  const char* state = quitStates[static_cast<size_t>(publishedQuitState.load())].data();
  WriteError("\nmkii: quit at once");
  if (*state) {
    WriteError(": ");
    WriteError(state);
  }
  WriteError("\n");
  sim::RemoveStateFileLocksAtOnce();
#ifdef _WIN32
  ExitProcess(128 + signal);
#else
  _exit(128 + signal);
#endif
}

// The first signal asks to stop; a second one quits, but not SIGPIPE, which every later write
// to the closed output raises again.
void OnSignal(int signal, const char* notice) {
#ifndef _WIN32
  if (signal == SIGPIPE && firstSignal.load() != 0) return;
#endif
  int none = 0;
  if (!firstSignal.compare_exchange_strong(none, signal)) QuitAtOnce(signal);
  WriteError(notice);
}

#ifdef _WIN32
// Runs on a thread of its own that the console starts.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  OnSignal(kInterruptSignal, "\nmkii: stopping after the current page (Ctrl-C again to quit at once)\n");
  return TRUE;
}
#else
void OnPosixSignal(int signal) {
  switch (signal) {
    case SIGINT:
      return OnSignal(signal, "\nmkii: stopping after the current page (Ctrl-C again to quit at once)\n");
    case SIGPIPE:
      return OnSignal(signal, "\nmkii: standard output was closed: stopping after the current page\n");
    default:
      return OnSignal(signal, "\nmkii: stopping after the current page (a second signal quits at once)\n");
  }
}
#endif

}  // namespace

void CatchInterrupts() {
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnPosixSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(signal, &action, nullptr);
#endif
}

bool InterruptRequested() { return firstSignal.load() != 0; }

std::string InterruptText() {
#ifndef _WIN32
  switch (firstSignal.load()) {
    case SIGTERM:
      return "interrupted by SIGTERM";
    case SIGHUP:
      return "interrupted by SIGHUP (the terminal went away)";
    case SIGPIPE:
      return "interrupted by SIGPIPE (standard output was closed)";
    default:
      break;
  }
#endif
  return "interrupted";
}

int InterruptExitStatus() {
  const int signal = firstSignal.load();
  return signal == 0 || signal == kInterruptSignal ? kExitInterrupted : 128 + signal;
}

void SetQuitState(const std::string& state) {
  const int next = 1 - publishedQuitState.load();
  auto& buffer = quitStates[static_cast<size_t>(next)];
  const size_t length = std::min(state.size(), buffer.size() - 1);
  std::copy_n(state.begin(), length, buffer.begin());
  buffer[length] = '\0';
  publishedQuitState.store(next);
}

}  // namespace mkii::cli
