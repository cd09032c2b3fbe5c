// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The state that ties the debugger callbacks together: the target's run state, the
// run-stop event, the stop mode, and the breakpoints the agent has placed.

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/event.h"

namespace mkii {

enum TargetRunStateValue : int32_t {
  kTargetIdle = 0,
  kTargetRunning = 1,
  kTargetStopped = 2,
  kTargetProgramming = 3,
};

void SetTargetRunState(int32_t value);
int32_t GetTargetRunState();
// The run-state check: true while Run waits for the target.
bool TargetIsRunning();
// Set whenever the run state is not 1, so a stop request wakes as soon as the run ends.
const ManualResetEvent& RunEndedEvent();

inline constexpr char kRunStopEventName[] = "AVRRUNSTOPEVENT";

// The kept run-stop event; null before Connect and after Disconnect.
EventHandle RunStopEvent();
// Connect: created signalled, then reset at once.
void CreateRunStopEvent();
void CloseRunStopEvent();

uint8_t GetStopMode();
void SetStopMode(uint8_t mode);

// The thread inside Run, so a stop request made from that thread does not wait for itself.
void SetRunThread(std::thread::id thread);
bool IsRunThread(std::thread::id thread);

enum BreakKind : uint8_t { kBreakProgram = 1, kBreakWatch = 2 };

struct BreakRecord {
  uint8_t kind = 0;
  uint8_t index = 0;  // slot index, or position among the unnumbered breakpoints
  uint32_t address = 0;
  uint8_t mode = 0;
};

struct BreakSlot {
  bool free = false;  // before the first Connect every slot counts as in use
  BreakRecord record;
};

inline constexpr int32_t kNoHandle = -1;
inline constexpr int32_t kFirstUnnumberedHandle = 4;

struct BreakState {
  std::array<BreakSlot, 4> slots;
  std::vector<BreakRecord> unnumbered;
  int32_t nextHandle = kFirstUnnumberedHandle;
  uint32_t watchCount = 0;
};

BreakState& Breaks();
// Connect: all four slots free, no watchpoint counted.
void FreeAllBreakSlots();
// Connect over a way whose numbered breakpoints the host does not get: every slot taken.
void TakeAllBreakSlots();
// A program breakpoint set beyond the slots: its handle.
int32_t AddUnnumberedBreak(uint32_t address);
// Disconnect: forget the unnumbered breakpoints; handles start at 4 again.
void ClearUnnumberedBreaks();

}  // namespace mkii
