// SPDX-License-Identifier: GPL-3.0-or-later
#include "agent/run_state.h"

#include <mutex>

#include "commands/breakpoints.h"

namespace mkii {
namespace {

std::atomic<int32_t> targetRunState{kTargetIdle};
std::atomic<uint8_t> stopMode{1};
std::atomic<std::thread::id> runThread{};

// The handle is replaced by Connect and Disconnect while the host's threads may read it.
std::mutex eventMutex;
EventHandle runStopEvent;

BreakState breakState;

// Made on first use: loading the library creates nothing.
ManualResetEvent& RunEnded() {
  static ManualResetEvent event(true);
  return event;
}

}  // namespace

// Reset before the state says "running" and set after it says otherwise, so whoever sees
// state 1 finds the event reset until the run has ended.
void SetTargetRunState(int32_t value) {
  if (value == kTargetRunning) RunEnded().Reset();
  targetRunState.exchange(value);
  if (value != kTargetRunning) RunEnded().Set();
}

const ManualResetEvent& RunEndedEvent() { return RunEnded(); }
int32_t GetTargetRunState() { return targetRunState.load(); }
bool TargetIsRunning() { return targetRunState.load() == kTargetRunning; }

EventHandle RunStopEvent() {
  std::lock_guard lock(eventMutex);
  return runStopEvent;
}

void CreateRunStopEvent() {
  auto event = CreateNamedEvent(kRunStopEventName, true);
  event->Reset();
  std::lock_guard lock(eventMutex);
  runStopEvent = std::move(event);
}

void CloseRunStopEvent() {
  std::lock_guard lock(eventMutex);
  runStopEvent.reset();
}

uint8_t GetStopMode() { return stopMode.load(); }
void SetStopMode(uint8_t mode) { stopMode.store(mode); }

void SetRunThread(std::thread::id thread) { runThread.store(thread); }
bool IsRunThread(std::thread::id thread) { return runThread.load() == thread; }

BreakState& Breaks() { return breakState; }

void FreeAllBreakSlots() {
  for (auto& slot : breakState.slots) slot.free = true;
  breakState.watchCount = 0;
}

void TakeAllBreakSlots() {
  FreeAllBreakSlots();
  for (auto& slot : breakState.slots) slot.free = false;
}

int32_t AddUnnumberedBreak(uint32_t address) {
  const auto position = static_cast<uint8_t>(breakState.nextHandle - kFirstUnnumberedHandle);
  breakState.unnumbered.push_back({kBreakProgram, position, address, kBreakModeProgram});
  return breakState.nextHandle++;
}

void ClearUnnumberedBreaks() {
  breakState.unnumbered.clear();
  breakState.nextHandle = kFirstUnnumberedHandle;
}

}  // namespace mkii
