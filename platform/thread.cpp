// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/thread.h"

#include <thread>

#include "platform/host_window.h"

namespace mkii {

void SleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void PumpThreadMessages() { MkiiPumpMessages(); }

intptr_t SendHostMessage(uint32_t window, uint32_t message, uint32_t wparam, const char* text) {
  return MkiiSendMessage(window, message, wparam, text);
}

}  // namespace mkii
