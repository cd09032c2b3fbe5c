// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The emulator's firmware: takes one command body, changes the emulator and target state
// the way the real emulator does, and says what to send back. Not thread-safe on its own;
// the simulated emulator serialises every call.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "devices/device_profiles.h"
#include "sim/emulator/simulated_emulator.h"
#include "sim/target/target_model.h"

namespace mkii::sim {

using Clock = std::chrono::steady_clock;

struct EngineOutput {
  std::vector<uint8_t> reply;                 // response body
  std::optional<std::vector<uint8_t>> event;  // event body sent right after the reply
  std::chrono::microseconds busy{0};          // time the command takes (realistic timing only)
  bool sessionEnded = false;                  // a programming or debug session ended: save state
};

class ProtocolEngine {
 public:
  ProtocolEngine(TargetModel& target, const std::array<uint8_t, 6>& serialBytes);

  // The caller applies a due arrival (Arrive) first, so that its event is not lost.
  EngineOutput Handle(std::span<const uint8_t> body, Clock::time_point now);

  // A pending run-to address is reached at this time, if any.
  std::optional<Clock::time_point> NextArrival() const;
  // Applies an arrival that is due; returns its break event body unless that event is dropped.
  std::optional<std::vector<uint8_t>> Arrive(Clock::time_point now);
  // The next run-to address reached sends no event.
  void DropArrivalEvent();

  // The target stopped by itself; returns the break event body.
  std::vector<uint8_t> StopByItself(uint32_t pc, uint8_t cause);
  std::vector<uint8_t> BreakEventBody(uint32_t pc, uint8_t cause) const;

  // A fresh boot of the emulator (USB plug): session state back to its defaults.
  void Boot();

  void SetRealisticTiming(bool on) { realisticTiming_ = on; }

  // The clock sources the board has besides the part's own (BoardClockBit values).
  void SetBoardClocks(uint8_t clocks) { boardClocks_ = clocks; }
  uint8_t BoardClocks() const { return boardClocks_; }
  // The fuses take effect (power-up, leaving programming mode): with JTAGEN unprogrammed
  // or a clock source the board lacks, the target stops answering on JTAG.
  void ApplyFuses();
  bool LockedOut() const { return lockedOut_; }
  // The chip is back in its factory state: reachable again, memories to be saved.
  void AfterFactoryReset();
  void SetRunToDelay(std::chrono::milliseconds delay) { runToDelay_ = delay; }

  bool InProgrammingMode() const { return programming_; }
  uint8_t McuState() const;
  uint8_t EmulatorMode() const { return emulatorMode_; }
  std::optional<std::vector<uint8_t>> ParameterValue(uint8_t id) const;
  const std::optional<std::array<uint8_t, kDeviceDescriptorBlockSize>>& Descriptor() const { return descriptor_; }
  std::vector<Breakpoint> Breakpoints() const;
  bool SignedOn() const { return signedOn_; }

  // Non-volatile memory changed since the last MarkSaved.
  bool NonVolatileDirty() const { return dirty_; }
  void MarkSaved() { dirty_ = false; }
  void MarkChanged() { dirty_ = true; }

 private:
  uint8_t UsedFuseBits(size_t byte) const;
  bool JtagDisabled() const;  // the part's JTAGEN fuse is unprogrammed
  enum class Need { StoppedInDebug, DebugAnyRunState, Programming };

  EngineOutput Dispatch(uint8_t code, std::span<const uint8_t> args, Clock::time_point now);
  std::chrono::microseconds ExchangeTime(std::span<const uint8_t> command, std::span<const uint8_t> reply) const;
  uint64_t JtagClockHz() const;
  std::optional<uint8_t> CheckAccess(Need need) const;

  EngineOutput SignOn();
  EngineOutput SignOff();
  EngineOutput SetParameter(std::span<const uint8_t> args);
  EngineOutput GetParameter(std::span<const uint8_t> args) const;
  EngineOutput ReadMemory(std::span<const uint8_t> args);
  EngineOutput WriteMemory(std::span<const uint8_t> args);
  EngineOutput WriteProgramCounter(std::span<const uint8_t> args);
  EngineOutput ReadProgramCounter(std::span<const uint8_t> args) const;
  EngineOutput Go(std::span<const uint8_t> args);
  EngineOutput SingleStep(std::span<const uint8_t> args);
  EngineOutput ForcedStop(std::span<const uint8_t> args);
  EngineOutput Reset(std::span<const uint8_t> args);
  EngineOutput RunToAddress(std::span<const uint8_t> args, Clock::time_point now);
  EngineOutput SetDeviceDescriptor(std::span<const uint8_t> args);
  EngineOutput SetBreakpoint(std::span<const uint8_t> args);
  EngineOutput ClearBreakpoint(std::span<const uint8_t> args);
  EngineOutput ChipErase(std::span<const uint8_t> args);
  EngineOutput EnterProgrammingMode(std::span<const uint8_t> args);
  EngineOutput LeaveProgrammingMode(std::span<const uint8_t> args);

  // Memory access by type, after the state checks.
  enum class Access { Read, Write };
  std::optional<uint8_t> CheckMemoryRange(uint8_t type, uint32_t address, uint32_t count, Access access) const;
  std::vector<uint8_t> ReadMemoryBytes(uint8_t type, uint32_t address, uint32_t count) const;
  std::chrono::microseconds WriteMemoryBytes(uint8_t type, uint32_t address, std::span<const uint8_t> data);

  uint32_t FlashPageSize() const;
  uint32_t EepromPageSize() const;
  bool ProgrammingLocked() const;   // LB1 programmed: further programming has no effect
  bool VerificationLocked() const;  // LB1 and LB2 programmed: reads give 0xFF
  uint32_t FlashWords() const { return profile_.flashSize / 2; }
  void StopTarget(uint32_t pc, uint8_t cause);
  RunPlan PlanRun(std::optional<uint32_t> runTo) const;
  void ClearBreakpoints();
  void EndProgramming();

  TargetModel& target_;
  const DeviceProfile& profile_;
  std::array<uint8_t, 6> serialBytes_;

  bool signedOn_ = false;
  bool programming_ = false;
  uint8_t emulatorMode_ = kModeUnknown;  // a host sets the mode it wants: none is assumed
  uint8_t jtagClock_ = 5;
  uint8_t timersRunning_ = 0;
  uint8_t breakOnChangeOfFlow_ = 0;
  uint8_t lastBreakCause_ = kBreakCauseUnspecified;
  std::array<uint8_t, 4> daisyChain_{};
  std::array<uint8_t, 4> programEntryPoint_{};
  uint8_t enableIdrInRunMode_ = 0;
  uint8_t resetOption_ = 0;
  std::optional<std::array<uint8_t, kDeviceDescriptorBlockSize>> descriptor_;
  std::array<std::optional<Breakpoint>, kHardwareBreakpointCount> slots_{};
  std::vector<Breakpoint> unnumbered_;

  struct Arrival {
    Clock::time_point at;
    uint32_t pc = 0;
    bool silent = false;
  };
  std::optional<Arrival> arrival_;
  bool dropNextArrivalEvent_ = false;

  bool realisticTiming_ = false;
  uint8_t boardClocks_ = 0;
  bool lockedOut_ = false;
  std::chrono::milliseconds runToDelay_{5};
  bool dirty_ = false;
};

// Realistic timing: a command and its reply travel in separate transfers of a full-speed
// device, one 1 ms USB frame at least; a memory command adds its instruction's TCK cycles.
inline constexpr std::chrono::microseconds kUsbRoundTrip{1000};
inline constexpr uint64_t kJtagInstructionCycles = 64;

// Minimum supply at which the target answers on JTAG.
inline constexpr uint16_t kMinimumTargetVoltageMv = 1800;

}  // namespace mkii::sim
