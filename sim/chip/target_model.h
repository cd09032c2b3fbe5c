// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The simulated target: its memories, registers, program counter and run state, behind one
// small interface so that a CPU core can take them over without touching the protocol
// engine. The model stores; the engine applies the programming rules (bits 1 -> 0 for
// flash, lock modes, chip erase). Every method is thread-safe.
//
// Program addresses (program counter, breakpoints, run-to address) are word addresses, as
// the emulator gives and takes them; data addresses are data-space bytes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "devices/device_profiles.h"

namespace mkii::sim {

enum class TargetMemory { Flash, Eeprom, Fuses, Lock, Signature, Osccal, Data };

enum class RunState { Stopped, Running };

inline constexpr uint16_t kDefaultTargetVoltageMv = 5000;

enum class WatchMode : uint8_t { Read, Write, Access };

struct Watch {
  uint32_t address = 0;  // data space
  WatchMode mode = WatchMode::Access;
};

// What ends a run besides a stop request.
struct RunPlan {
  std::vector<uint32_t> breakpoints;  // word addresses
  std::optional<uint32_t> runTo;      // word address
  std::vector<Watch> watches;
};

enum class StopCause { Breakpoint, Watchpoint, BreakInstruction, SleepWithInterruptsOff, OutsideDevice };

// A running target that stopped by itself, at this program counter.
struct SelfStop {
  uint32_t pc = 0;
  StopCause cause = StopCause::Breakpoint;
};

class TargetModel {
 public:
  virtual ~TargetModel() = default;

  virtual const DeviceProfile& Profile() const = 0;

  // Bytes of the memory (Fuses: the part's fuse count; Lock: 1; Data: registers, I/O, SRAM).
  virtual uint32_t Size(TargetMemory memory) const = 0;
  // Raw access; throws std::out_of_range when the range leaves the memory.
  virtual std::vector<uint8_t> Read(TargetMemory memory, uint32_t address, uint32_t length) const = 0;
  virtual void Write(TargetMemory memory, uint32_t address, std::span<const uint8_t> bytes) = 0;
  // Sets the whole memory to one value.
  virtual void Fill(TargetMemory memory, uint8_t value) = 0;

  // Word address.
  virtual uint32_t ProgramCounter() const = 0;
  virtual void SetProgramCounter(uint32_t wordAddress) = 0;

  virtual RunState GetRunState() const = 0;
  // Running until a stop request or a stop of the plan. The first instruction is not checked
  // against the breakpoints, so a run from a breakpoint goes on.
  virtual void Run(const RunPlan& plan) = 0;
  virtual void Stop() = 0;
  // Exactly one instruction, or the entry into an interrupt; stopped afterwards.
  virtual void Step() = 0;
  // The part's reset: stopped, PC 0, SP at the end of RAM, I/O registers at their reset
  // values; flash, EEPROM and SRAM keep their contents.
  virtual void Reset() = 0;
  // With a CPU core, the flash really runs; without one the run state is bookkeeping.
  virtual bool ExecutesCode() const = 0;
  // The last stop the target made by itself, once.
  virtual std::optional<SelfStop> TakeSelfStop() = 0;
  // Called on the core's thread after a stop by itself (no lock of the model held).
  virtual void SetStopListener(std::function<void()> listener) = 0;
  // The part's timers go on counting while the target is stopped.
  virtual void SetTimersRunning(bool running) = 0;
  // The program changed flash or EEPROM since the last call.
  virtual bool TakeProgramWrites() = 0;
  // Clock cycles the core has run since its last reset (0 without a core).
  virtual uint64_t Cycles() const = 0;

  // What the emulator measures on the target's supply pin.
  virtual uint16_t TargetVoltageMv() const = 0;
  virtual void SetTargetVoltageMv(uint16_t millivolts) = 0;

  // What the target's JTAG interface answers (the profile's ID unless a test changes it).
  virtual uint32_t JtagId() const = 0;
  virtual void SetJtagId(uint32_t id) = 0;

  // Back to the factory state: flash, EEPROM and lock erased (0xFF), fuses, signature and
  // calibration from the profile, data space 0, PC 0, stopped, default voltage and ID.
  virtual void FactoryReset() = 0;

  // Conveniences over Read and Write.
  uint8_t ReadByte(TargetMemory memory, uint32_t address) const { return Read(memory, address, 1).at(0); }
  void WriteByte(TargetMemory memory, uint32_t address, uint8_t value) { Write(memory, address, std::span(&value, 1)); }
  // General registers r0 to r31 (data-space addresses 0 to 31).
  uint8_t Register(unsigned number) const { return ReadByte(TargetMemory::Data, number); }
  void SetRegister(unsigned number, uint8_t value) { WriteByte(TargetMemory::Data, number, value); }
};

// The model without a CPU core: memories in RAM, factory state.
std::unique_ptr<TargetModel> CreateMemoryTargetModel(const DeviceProfile& profile);

// simavr's core for the part, in the factory state; nullptr when the library has no core
// for it (or the build has no library).
std::unique_ptr<TargetModel> CreateCoreTargetModel(const DeviceProfile& profile);
bool HasCpuCore(const DeviceProfile& profile);
// Whether this build has a CPU core at all (simavr was found when it was built).
bool BuildHasCpuCore();

// Why a memory-only target of this part runs no code, for the messages that depend on it.
inline const char* MemoryOnlyReason(const DeviceProfile& profile) {
  return HasCpuCore(profile) ? "CPU core turned off"
         : BuildHasCpuCore() ? "no CPU core for this part"
                             : "this build has no CPU core";
}

}  // namespace mkii::sim
