// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The calling thread's services: sleeping, its message pump, and synchronous messages to
// host windows. Every wait of the agent that can last runs in 100 ms steps and pumps
// between them, so host windows stay alive.

#include <chrono>
#include <cstdint>

namespace mkii {

inline constexpr std::chrono::milliseconds kWaitStep{100};

void SleepFor(std::chrono::milliseconds duration);

// Delivers the messages waiting for this thread's host windows (and the toolkit hook).
void PumpThreadMessages();

// Sends one text line synchronously to a host window; its answer, or 0 when no window.
intptr_t SendHostMessage(uint32_t window, uint32_t message, uint32_t wparam, const char* text);

}  // namespace mkii
