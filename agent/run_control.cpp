// SPDX-License-Identifier: GPL-3.0-or-later
// Run blocks until the target stops; TargetControl carries the host's other requests.

#include <chrono>
#include <span>
#include <thread>

#include "agent/call_lock.h"
#include "agent/callbacks.h"
#include "agent/run_state.h"
#include "agent/target_control.h"
#include "commands/exchange.h"
#include "commands/execution.h"
#include "commands/parameters.h"
#include "platform/short_wait.h"
#include "platform/thread.h"

namespace mkii {
namespace {

inline constexpr uint8_t kResetFlagNormal = 1;
inline constexpr uint8_t kResetFlagBracketed = 2;

// A run before any Connect has no kept event; it gets one so a stop request can end it.
EventHandle EventForRun() {
  if (!RunStopEvent()) CreateRunStopEvent();
  return RunStopEvent();
}

int32_t RequestStop(uintptr_t mode) {
  SetStopMode(static_cast<uint8_t>(mode));
  const EventHandle event = RunStopEvent();
  if (event) event->Set();
  const int32_t result = event ? 1 : 0;
  // From inside Run (a message it dispatched), waiting would wait for ourselves.
  if (IsRunThread(std::this_thread::get_id())) return result;
  // Watched first: the run usually ends within microseconds, and a sleeper's wake would
  // hold up the run thread on its way to tell the stop.
  WatchUntil([] { return !TargetIsRunning(); }, std::chrono::steady_clock::now() + kShortWait);
  while (TargetIsRunning()) {
    RunEndedEvent().Wait(kWaitStep);
    PumpThreadMessages();
  }
  return result;
}

// Until the target stops by itself (true) or a stop is requested (false). The wait for the
// break event is one read that waits for input, so an idle link sees a transfer per step.
bool WaitForStop(const ManualResetEvent& stopEvent, bool watchBreakEvents) {
  while (!stopEvent.IsSet()) {
    const auto stepEnd = std::chrono::steady_clock::now() + kWaitStep;
    if (watchBreakEvents && WaitForBreakEvent(kWaitStep, stopEvent)) return true;
    // A read that failed at once (the emulator unplugged) must not turn this into a busy loop.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stepEnd - std::chrono::steady_clock::now());
    if (left.count() > 0) stopEvent.Wait(left);
    PumpThreadMessages();
  }
  return false;
}

AgentStatus SetBracketParameter(uint8_t value) { return SetParameter(kParamResetBracket, std::span(&value, 1)); }

AgentStatus ResetWithParameter() {
  AgentStatus status = SetBracketParameter(1);
  if (status != kStatusOk) return status;
  status = ResetTarget(kResetFlagBracketed);
  if (status != kStatusOk) return status;
  return SetBracketParameter(0);
}

}  // namespace

AgentStatus Run(uint32_t watchBreakEvents) {
  AgentStatus status = StartTarget();
  if (status != kStatusOk) return status;
  // Reset before the state says "running": a stop request that sees the run is never lost.
  const EventHandle stopEvent = EventForRun();
  stopEvent->Reset();
  SetRunThread(std::this_thread::get_id());
  SetTargetRunState(kTargetRunning);
  const bool stoppedByItself = WaitForStop(*stopEvent, watchBreakEvents != 0);
  SetRunThread({});
  if (!stoppedByItself) status = StopTarget(GetStopMode());
  SetTargetRunState(kTargetStopped);
  return status;
}

int32_t TargetControl(int32_t code, uintptr_t first, uintptr_t second) {
  // The stop request signals the run that holds the lock; every other request is one call.
  if (code == kControlStop) return RequestStop(first);
  const AgentCallLock lock(WhileRunning::Wait);
  switch (code) {
    case kControlStep:
      return StepTarget(static_cast<uint32_t>(first), static_cast<uint32_t>(second));
    case kControlRunTo:
      return RunTargetTo(static_cast<uint32_t>(first));
    case kControlErase:
      return EraseTarget();
    case kControlReset:
      return ResetTarget(kResetFlagNormal);
    case kControlProgram:
      return ProgramChain(reinterpret_cast<MemoryRequest*>(first));
    case kControlResetWithParameter:
      return ResetWithParameter();
    case kControlReadInProgrammingMode:
      return ReadChainInProgrammingMode(reinterpret_cast<MemoryRequest*>(first));
    default:
      return 0;
  }
}

}  // namespace mkii
