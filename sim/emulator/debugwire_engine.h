// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The emulator's debugWIRE mode: when the part answers on the dW line, what a sync and a
// restore-target do, the BREAK words that stand for software breakpoints in flash, and the
// time an exchange takes on the one wire. The protocol engine says what the part's fuses,
// clock and lock bits are; this unit keeps what debugWIRE itself remembers.

#include <chrono>
#include <cstdint>
#include <set>

#include "sim/chip/target_model.h"
#include "sim/emulator/saved_instructions.h"

namespace mkii::sim {

// An exchange on the dW line: a UART byte (start, 8 data, stop) at the target's clock / 128,
// and a few bytes of command and answer around each exchange's data.
inline constexpr uint64_t kDebugWireClocksPerBit = 128;
inline constexpr uint64_t kDebugWireBitsPerByte = 10;
inline constexpr uint64_t kDebugWireCommandBytes = 4;

// What of the part debugWIRE depends on at the moment of a command.
struct DebugWireConditions {
  bool enabledAtPowerUp = false;  // DWEN programmed when the supply last came up
  bool enabled = false;           // DWEN programmed when the reset was last released
  bool resetPinDisabled = false;  // RSTDISBL programmed: the pin is a port pin, not the dW line
  bool clocked = true;            // the part has its clock source on the board
  bool locked = false;            // lock bits programmed: the debug unit is off
};

struct DebugWireResult {
  uint8_t status = 0;  // the emulator's response code
  bool halts = false;  // the sync's break on the line halts a running target
  bool left = false;   // restore-target: the session ends, the reset pin is back until a power cycle
};

// What taking a BREAK word in or out did to the flash.
struct BreakWordChange {
  bool pageRewritten = false;  // the emulator erased and wrote the word's page
  bool changed = false;        // the flash now holds other bytes: to be saved
};

class DebugWireEngine {
 public:
  explicit DebugWireEngine(TargetModel& target) : target_(target) {}

  // The debugWIRE commands: the sync (kCmndGetSync) and restore-target (kCmndRestoreTarget).
  // The caller has checked the mode, the arguments and the target's supply.
  DebugWireResult Handle(uint8_t command, const DebugWireConditions& conditions);
  bool Answers(const DebugWireConditions& conditions) const;
  // DWEN takes the reset pin for the dW line, until a restore-target hands it back.
  bool HoldsResetPin(const DebugWireConditions& conditions) const { return conditions.enabled && !left_; }
  // A restore-target is in force (the state file carries it from one process to the next).
  bool Left() const { return left_; }
  void ContinueLeft(bool left) { left_ = left; }
  // A power-up of the part, or its factory state: the reset pin is the dW line again.
  void PowerUp() { left_ = false; }

  // A host's breakpoint debugWIRE can take: software ones only.
  static bool TakesBreakpoint(bool program, uint8_t number);
  // A software breakpoint is a BREAK in flash: placing one and taking it out each rewrite
  // the page it sits in.
  BreakWordChange PlaceBreakWord(uint32_t wordAddress);
  BreakWordChange RemoveBreakWord(uint32_t wordAddress);
  // The session is lost: the BREAKs stay in flash. True when that changed the flash.
  bool LeaveBreakWordsInFlash();
  // The flash is erased: no BREAK is left in it.
  void ForgetBreakWords();

  // The time one exchange with that many data bytes takes on the dW line.
  static std::chrono::microseconds ExchangeTime(uint64_t dataBytes, uint32_t targetClockHz);

 private:
  TargetModel& target_;
  // Word addresses where the chip's flash holds BREAK for a software breakpoint. The target
  // model keeps the program's own words, which the emulator shows in their place; when the
  // session is lost, the BREAKs are what the flash keeps.
  std::set<uint32_t> breakWords_;
  SavedInstructions savedInstructions_;  // under breakWords_, put back as each goes
  bool left_ = false;                    // restore-target: the reset pin is back until the power cycle
};

}  // namespace mkii::sim
