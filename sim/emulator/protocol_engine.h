// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The emulator's firmware: takes one command body, changes the emulator and target state
// the way the real emulator does, and says what to send back. Not thread-safe on its own;
// the simulated emulator serialises every call.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "devices/device_profiles.h"
#include "sim/chip/state_file.h"
#include "sim/chip/target_model.h"
#include "sim/emulator/debugwire_engine.h"
#include "sim/emulator/descriptor_view.h"
#include "sim/emulator/isp_engine.h"
#include "sim/emulator/simulated_emulator.h"

namespace mkii::sim {

using Clock = std::chrono::steady_clock;

struct EngineOutput {
  std::vector<uint8_t> reply;                 // response body
  std::optional<std::vector<uint8_t>> event;  // event body sent right after the reply
  std::chrono::microseconds busy{0};          // time the command takes (realistic timing only)
  bool sessionEnded = false;                  // a programming or debug session ended: save state
};

// A reply of its code alone, at once.
inline EngineOutput Reply(uint8_t code) { return {{code}, std::nullopt, std::chrono::microseconds{0}, false}; }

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
  // The frequency of the board's clock sources (kBoardClockHz unless set).
  void SetBoardClockHz(uint32_t hz) { boardClockHz_ = hz; }
  uint8_t BoardClocks() const { return boardClocks_; }
  // The fuses take effect (power-up, leaving programming mode): with JTAGEN unprogrammed
  // or a clock source the board lacks, the target stops answering on JTAG.
  void ApplyFuses();
  bool LockedOut() const { return lockedOut_; }
  // The target's supply went off and on again: fuses such as DWEN take effect, the part
  // starts from reset, and a debugWIRE session ends.
  void PowerCycle();
  // The supply of an earlier process goes on (a state file): no power-up now.
  void ContinueSupply(const SupplyState& supply);
  SupplyState Supply() const;
  // The emulator lost its power (unplugged, or its process ends): it forgets every breakpoint.
  void EmulatorGone() { ClearBreakpoints(); }
  // Erase-and-write cycles the emulator made on flash pages (page number -> cycles): software
  // breakpoints over debugWIRE, and program memory written in debug mode.
  const std::map<uint32_t, uint32_t>& FlashPageRewrites() const { return pageRewrites_; }
  // The target's clock as its fuses and the board give it.
  uint32_t TargetClock() const { return targetClockHz_; }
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
  bool JtagDisabled() const;                          // the part's JTAGEN fuse is unprogrammed
  bool FieldProgrammed(std::string_view name) const;  // the target's fuses program the part's field
  enum class Need { StoppedInDebug, DebugAnyRunState, Programming };

  EngineOutput Dispatch(uint8_t code, std::span<const uint8_t> args, Clock::time_point now);
  std::chrono::microseconds ExchangeTime(std::span<const uint8_t> command, std::span<const uint8_t> reply) const;
  uint64_t JtagClockHz() const;
  // The JTAG clock is below a quarter of the target's clock.
  bool DebugClockReliable() const;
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
  EngineOutput Reset(std::span<const uint8_t> args, Clock::time_point now);
  EngineOutput RunToAddress(std::span<const uint8_t> args, Clock::time_point now);
  EngineOutput SetDeviceDescriptor(std::span<const uint8_t> args);
  std::optional<DescriptorView> DebugView() const;
  EngineOutput SetBreakpoint(std::span<const uint8_t> args);
  EngineOutput ClearBreakpoint(std::span<const uint8_t> args);
  EngineOutput ChipErase(std::span<const uint8_t> args);
  EngineOutput EnterProgrammingMode(std::span<const uint8_t> args);
  EngineOutput LeaveProgrammingMode(std::span<const uint8_t> args);

  // ISP and debugWIRE (serial_modes.cpp).
  EngineOutput IspPacket(std::span<const uint8_t> args);
  EngineOutput DebugWireCommand(uint8_t code, std::span<const uint8_t> args);
  IspConditions IspConditionsNow() const;
  DebugWireConditions DebugWireConditionsNow() const;
  bool AppliedFuseProgrammed(std::string_view name) const;
  void NoticeSupply();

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
  Need MemoryNeed(uint8_t type) const;
  // The emulator forgets every breakpoint; the BREAKs it put in flash stay there.
  void ClearBreakpoints();
  // A debugWIRE BREAK word placed or removed: the page rewrite it cost.
  std::chrono::microseconds BreakWordTime(uint32_t wordAddress, BreakWordChange change);
  std::chrono::microseconds RewriteFlashPages(uint32_t address, uint32_t length);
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
  mutable ShadowCopies shadowCopies_;  // the descriptor's shadowed I/O locations, as last written
  std::array<std::optional<Breakpoint>, kHardwareBreakpointCount> slots_{};
  std::vector<Breakpoint> unnumbered_;
  std::map<uint32_t, uint32_t> pageRewrites_;

  struct Arrival {
    Clock::time_point at;
    uint32_t pc = 0;
    bool silent = false;
  };
  std::optional<Arrival> arrival_;
  bool dropNextArrivalEvent_ = false;
  bool noCodeReported_ = false;  // that a memory-only target's breakpoints never hit

  bool realisticTiming_ = false;
  uint8_t boardClocks_ = 0;
  std::optional<uint32_t> boardClockHz_;
  bool lockedOut_ = false;
  bool clockMissing_ = false;
  IspEngine isp_;
  DebugWireEngine debugWire_;
  std::array<uint8_t, 3> appliedFuses_{0xFF, 0xFF, 0xFF};    // as of the last reset release
  std::array<uint8_t, 3> poweredUpFuses_{0xFF, 0xFF, 0xFF};  // as of the last power-up
  bool poweredUp_ = false;
  bool supplyLost_ = false;
  uint32_t targetClockHz_ = 1000000;  // as the fuses set it when they last took effect
  std::chrono::milliseconds runToDelay_{5};
  bool dirty_ = false;
};

// Realistic timing: a command and its reply travel in separate transfers of a full-speed
// device, one 1 ms USB frame at least; a memory command adds its instruction's TCK cycles.
inline constexpr std::chrono::microseconds kUsbRoundTrip{1000};
inline constexpr uint64_t kJtagInstructionCycles = 64;
// A real unit's times (firmware 4.33 with an ATmega32, from a USB capture of the vendor's IDE):
// entering programming mode, taking a device descriptor, and a reset to the entry point
// until its break event.
inline constexpr std::chrono::microseconds kEnterProgrammingModeTime{66000};
inline constexpr std::chrono::microseconds kSetDeviceDescriptorTime{90000};
inline constexpr std::chrono::microseconds kResetToEntryTime{107000};

// The clock of a board's crystal, external clock or RC: the board's own, unknown to the part.
inline constexpr uint32_t kBoardClockHz = 8000000;
inline constexpr uint32_t kWatchCrystalHz = 32768;  // a low-frequency crystal

// Minimum supply at which the target answers on JTAG.
inline constexpr uint16_t kMinimumTargetVoltageMv = 1800;

}  // namespace mkii::sim
