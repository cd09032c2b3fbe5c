// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/emulator/debugwire_engine.h"

#include <array>

#include "sim/emulator/protocol_codes.h"

namespace mkii::sim {
namespace {

// The AVR's BREAK instruction, as it sits in flash (little-endian).
constexpr std::array<uint8_t, 2> kBreakInstruction = {0x98, 0x95};

}  // namespace

// debugWIRE runs while DWEN is programmed since the last power-up, the lock bits are
// unprogrammed, RSTDISBL is unprogrammed, the part has its clock, and no restore-target
// handed the reset pin back.
bool DebugWireEngine::Answers(const DebugWireConditions& conditions) const {
  return conditions.enabledAtPowerUp && conditions.enabled && !conditions.resetPinDisabled && conditions.clocked &&
         !conditions.locked && !left_;
}

DebugWireResult DebugWireEngine::Handle(uint8_t command, const DebugWireConditions& conditions) {
  if (!Answers(conditions)) return {kRspDebugWireSyncFailed, false, false};
  // The sync is a break on the dW line, which the part answers with 0x55 to give its speed;
  // a break is also how a debugger halts it, so a target left running stops here.
  DebugWireResult result{kRspOk, true, false};
  if (command == kCmndRestoreTarget) {
    left_ = true;
    result.left = true;
  }
  return result;
}

// debugWIRE has no breakpoint comparator for the host: its one comparator serves the
// emulator's own single steps and run-to (Microchip's debugger user guides, "debugWIRE
// Software Breakpoints"), so a breakpoint is a BREAK in flash or nothing. What a unit
// answers to a numbered one is not public: refused, which a host cannot take for a set.
bool DebugWireEngine::TakesBreakpoint(bool program, uint8_t number) { return program && number == 0; }

BreakWordChange DebugWireEngine::PlaceBreakWord(uint32_t wordAddress) {
  if (!breakWords_.insert(wordAddress).second) return {};  // already there
  savedInstructions_.Save(wordAddress, target_);
  return {true, false};
}

BreakWordChange DebugWireEngine::RemoveBreakWord(uint32_t wordAddress) {
  if (breakWords_.erase(wordAddress) == 0) return {};
  return {true, savedInstructions_.PutBack(wordAddress, target_)};
}

// No one restores the program's words: the flash keeps the BREAKs (ISP reads them, the
// program stops at them).
bool DebugWireEngine::LeaveBreakWordsInFlash() {
  for (const uint32_t word : breakWords_) target_.Write(TargetMemory::Flash, 2 * word, kBreakInstruction);
  const bool changed = !breakWords_.empty();
  ForgetBreakWords();
  return changed;
}

void DebugWireEngine::ForgetBreakWords() {
  breakWords_.clear();
  savedInstructions_.Forget();
}

std::chrono::microseconds DebugWireEngine::ExchangeTime(uint64_t dataBytes, uint32_t targetClockHz) {
  const uint64_t bits = (dataBytes + kDebugWireCommandBytes) * kDebugWireBitsPerByte;
  return std::chrono::microseconds{bits * kDebugWireClocksPerBit * 1000000 / targetClockHz};
}

}  // namespace mkii::sim
