// SPDX-License-Identifier: GPL-3.0-or-later
// Program breakpoints and data watchpoints by handle: the emulator's four numbered
// breakpoints first, unnumbered program breakpoints beyond them.

#include "commands/breakpoints.h"

#include <optional>

#include "agent/callbacks.h"
#include "agent/run_state.h"
#include "commands/host_report.h"

namespace mkii {
namespace {

inline constexpr uint32_t kMaxWatchpoints = 2;

std::optional<uint8_t> LowestFreeSlot() {
  const auto& slots = Breaks().slots;
  for (uint8_t i = 0; i < slots.size(); ++i) {
    if (slots[i].free) return i;
  }
  return std::nullopt;
}

bool IsSlotHandle(int32_t handle) { return handle >= 0 && handle < static_cast<int32_t>(Breaks().slots.size()); }

void TakeSlot(uint8_t index, BreakKind kind, uint32_t address, uint8_t mode) {
  Breaks().slots[index] = {false, {kind, index, address, mode}};
}

AgentStatus SetUnnumbered(uint32_t address, int32_t* handle, bool slotWasFree) {
  const AgentStatus status = PlaceBreak(kBreakTypeProgram, 0, address, kBreakModeProgram);
  if (status == kStatusOk) {
    *handle = AddUnnumberedBreak(address);
    return kStatusOk;
  }
  ReportToHost("Set break failed!\r\n");
  if (slotWasFree) return status;
  ReportToHost("Could not set break point, because of NO_MORE_PROGRAM_BREAK_POINT!\r\n");
  return kStatusNoBreakpoint;
}

AgentStatus ReportClearFailure(AgentStatus status) {
  if (status != kStatusOk) ReportToHost("Clear Breakpoint Fail !\r\n");
  return status;
}

}  // namespace

AgentStatus SetBreakpoint(uint32_t address, uint32_t, int32_t* handle) {
  if (TargetIsRunning()) return kStatusTargetRunning;
  *handle = kNoHandle;
  const std::optional<uint8_t> slot = LowestFreeSlot();
  if (slot && PlaceBreak(kBreakTypeProgram, *slot + 1u, address, kBreakModeProgram) == kStatusOk) {
    TakeSlot(*slot, kBreakProgram, address, kBreakModeProgram);
    *handle = *slot;
    return kStatusOk;
  }
  return SetUnnumbered(address, handle, slot.has_value());
}

AgentStatus ClearBreakpoint(int32_t handle) {
  if (handle == kNoHandle) return kStatusBadHandle;
  if (TargetIsRunning()) return kStatusTargetRunning;
  BreakState& breaks = Breaks();
  if (IsSlotHandle(handle)) {
    BreakSlot& slot = breaks.slots[static_cast<size_t>(handle)];
    if (slot.free) return kStatusBadHandle;
    const AgentStatus status = RemoveBreak(slot.record.index + 1u, 0);
    slot.free = true;
    // A watchpoint's slot cleared here no longer counts as a watchpoint.
    if (slot.record.kind == kBreakWatch && breaks.watchCount > 0) --breaks.watchCount;
    return ReportClearFailure(status);
  }
  if (handle >= kFirstUnnumberedHandle) {
    const auto position = static_cast<size_t>(handle - kFirstUnnumberedHandle);
    if (position >= breaks.unnumbered.size()) return kStatusBadHandle;
    return ReportClearFailure(RemoveBreak(0, breaks.unnumbered[position].address));
  }
  return kStatusBadHandle;
}

AgentStatus SetWatchpoint(uint32_t address, uint32_t, uint32_t mode, uint32_t, int32_t* handle) {
  if (TargetIsRunning()) return kStatusTargetRunning;
  *handle = kNoHandle;
  BreakState& breaks = Breaks();
  const std::optional<uint8_t> slot = LowestFreeSlot();
  if (breaks.watchCount >= kMaxWatchpoints || !slot) {
    ReportToHost("Could not set watch point, because of NO_MORE_WATCH_BREAK_POINT!\r\n");
    return kStatusNoBreakpoint;
  }
  const AgentStatus status = PlaceBreak(kBreakTypeData, *slot + 1u, address, mode);
  if (status != kStatusOk) {
    ReportToHost("Set break failed!\r\n");
    return status;
  }
  TakeSlot(*slot, kBreakWatch, address, static_cast<uint8_t>(mode));
  *handle = *slot;
  ++breaks.watchCount;
  return kStatusOk;
}

AgentStatus ClearWatchpoint(int32_t handle) {
  BreakState& breaks = Breaks();
  if (!IsSlotHandle(handle) || breaks.slots[static_cast<size_t>(handle)].free) return kStatusBadHandle;
  if (TargetIsRunning()) return kStatusTargetRunning;
  BreakSlot& slot = breaks.slots[static_cast<size_t>(handle)];
  if (slot.record.kind != kBreakWatch) {
    ReportToHost("Illegal Watch Break to Clear!");
    return kStatusNotWatchpoint;
  }
  const AgentStatus status = RemoveBreak(slot.record.index + 1u, slot.record.address);
  if (status != kStatusOk) {
    ReportToHost("Clear WatchPoint Fail !\r\n");
    return status;
  }
  slot.free = true;
  --breaks.watchCount;
  return kStatusOk;
}

}  // namespace mkii
