// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One simulated JTAGICE mkII with its target: the protocol engine that answers every frame
// written to it, the queue of frames waiting on its bulk-in pipe, fault rules, the command
// log and the optional state file. Thread-safe: the backend writes and reads on the caller's
// thread while tests steer it from another.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devices/device_profiles.h"
#include "sim/fault_rules.h"
#include "sim/protocol_codes.h"
#include "sim/target_model.h"

namespace mkii::sim {

// Environment: the profile of the bench's default emulator, its state file, and "off" to
// keep its target memory-only.
inline constexpr char kDeviceEnvironmentVariable[] = "MKII_SIM_DEVICE";
inline constexpr char kStateEnvironmentVariable[] = "MKII_SIM_STATE";
inline constexpr char kCoreEnvironmentVariable[] = "MKII_SIM_CORE";

// Which target model runs behind the emulator.
enum class TargetKind {
  Automatic,  // simavr's CPU core where the part has one, else memory only
  MemoryOnly,
};

inline constexpr char kDefaultSerialNumber[] = "070000000001";

struct EmulatorOptions {
  const DeviceProfile* profile = nullptr;           // none: the default part; must outlive the emulator
  std::string serialNumber = kDefaultSerialNumber;  // 12 hex digits: the 6 serial number bytes
  std::filesystem::path statePath;                  // empty: memories live in RAM only
  TargetKind target = TargetKind::Automatic;
};

// Options from MKII_SIM_DEVICE, MKII_SIM_STATE and MKII_SIM_CORE; an unknown device name is
// reported on stderr and the default part used.
EmulatorOptions OptionsFromEnvironment();

struct LoggedCommand {
  uint16_t sequence = 0;
  std::vector<uint8_t> body;  // from the command code on
  uint8_t Code() const { return body.empty() ? 0 : body[0]; }
};

// What arrived on the bulk-out pipe and what became of it.
struct FrameCounters {
  uint64_t decoded = 0;   // frames answered (or handled by a fault rule)
  uint64_t tooShort = 0;  // fewer than 11 bytes
  uint64_t badStart = 0;  // first byte not 0x1B
  uint64_t badCrc = 0;
  uint64_t badToken = 0;        // byte 7 not 0x0E
  uint64_t badSize = 0;         // size field does not match the bytes received (truncated or trailing bytes)
  uint64_t truncatedReads = 0;  // frames cut short because the read buffer was smaller
  uint64_t Dropped() const { return tooShort + badStart + badCrc + badToken + badSize; }
};

struct Breakpoint {
  uint8_t type = 0;    // kBreakTypeProgram or kBreakTypeData
  uint8_t number = 0;  // 1 to 4, or 0 for an unnumbered program breakpoint
  uint32_t address = 0;
  uint8_t mode = 0;
};

struct ReadOutcome {
  enum class Result { Frame, Timeout, Unplugged } result = Result::Timeout;
  uint32_t transferred = 0;
};

class SimulatedEmulator {
 public:
  explicit SimulatedEmulator(EmulatorOptions options = {});
  ~SimulatedEmulator();  // writes the state file when non-volatile memory changed
  SimulatedEmulator(const SimulatedEmulator&) = delete;
  SimulatedEmulator& operator=(const SimulatedEmulator&) = delete;

  const DeviceProfile& Profile() const;
  const std::string& SerialNumber() const;
  std::array<uint8_t, 6> SerialBytes() const;

  // --- The host side, used by the USB backend -------------------------------------------
  // One bulk-out transfer: one frame, decoded and answered at once (bad frames are counted
  // and dropped, as the real emulator does).
  void HostWrite(std::span<const uint8_t> bytes);
  // One bulk-in transfer: waits up to the time-out for the next frame; a longer frame is cut
  // to the buffer (its rest is lost). Returns Unplugged when the emulator is (or gets)
  // unplugged while waiting.
  // generation: the PlugGeneration() the caller attached to (0: whichever is current).
  ReadOutcome HostRead(std::span<uint8_t> buffer, std::chrono::milliseconds timeout, uint64_t generation = 0);

  // --- Test control ----------------------------------------------------------------------
  void AddFaultRule(FaultRule rule);
  void ClearFaultRules();
  size_t PendingFaultRules() const;

  std::vector<LoggedCommand> CommandLog() const;
  void ClearLog();
  FrameCounters Counters() const;

  // The target; its own methods are thread-safe.
  TargetModel& Target();

  // The target stops by itself (as on a breakpoint hit): stopped at pc, break event queued.
  void SendBreakEvent(uint32_t pc, uint8_t cause = kBreakCauseProgram);
  // Any bytes, queued on the bulk-in pipe as they are (e.g. a stray or damaged frame).
  void QueueRawFrame(std::vector<uint8_t> frame);
  // Frames waiting on the bulk-in pipe (ready now or scheduled).
  size_t QueuedFrames() const;
  void DiscardQueuedFrames();

  // Page write and erase times of the part (off by default).
  void SetRealisticTiming(bool on);
  // How long after go a run-to address "reaches" its address (default 5 ms).
  void SetRunToDelay(std::chrono::milliseconds delay);

  // Observed state.
  bool InProgrammingMode() const;
  uint8_t McuState() const;  // kMcuStopped, kMcuRunning or kMcuProgramming
  uint8_t EmulatorMode() const;
  std::optional<std::vector<uint8_t>> Parameter(uint8_t id) const;  // as a get parameter would answer
  std::optional<std::array<uint8_t, kDeviceDescriptorBlockSize>> DeviceDescriptor() const;  // the 298 bytes
  std::vector<Breakpoint> Breakpoints() const;  // numbered first, then unnumbered in set order
  bool SignedOn() const;

  // Writes the state file now when one is configured and the memories changed since the last
  // save; false when that failed (reported on stderr).
  bool SaveState();
  const std::filesystem::path& StatePath() const;

  // --- Plugging, driven by the bench --------------------------------------------------
  bool IsPlugged() const;
  // Each plug starts a new USB session: a fresh emulator boot (session state back to its
  // defaults, queue empty); the target keeps its memories.
  void SetPlugged(bool plugged);
  uint64_t PlugGeneration() const;  // changes with every plug

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mkii::sim
