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
#include <string_view>
#include <vector>

#include "devices/device_profiles.h"
#include "sim/emulator/fault_rules.h"
#include "sim/emulator/protocol_codes.h"
#include "sim/target/target_model.h"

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

// "realistic": replies take the part's programming times, the USB round trip and the JTAG
// shift time; unset or "off": at once.
inline constexpr char kTimingEnvironmentVariable[] = "MKII_SIM_TIMING";

// The clock sources of the simulated board besides the part's own oscillators, e.g.
// "crystal" or "crystal,external-clock" (names below; "internal": none, the factory board).
inline constexpr char kBoardEnvironmentVariable[] = "MKII_SIM_BOARD";

// Fault rules for a simulator in a process of its own (a testing aid), entries separated by
// commas: "reply:CMD=CODE", "unplug:CMD", "replug:CMD" (unplugged, then plugged back in),
// "failwrite:CMD", "drop:CMD", each optionally
// followed by "@SKIP" (that many matching commands pass first); CMD and CODE are hex bytes.
// Each rule applies once.
inline constexpr char kFaultsEnvironmentVariable[] = "MKII_SIM_FAULTS";

inline constexpr char kDefaultSerialNumber[] = "070000000001";

// One bit per clock source a board may have.
constexpr uint8_t BoardClockBit(ClockSource source) {
  return static_cast<uint8_t>(1u << static_cast<unsigned>(source));
}
// "crystal", "low-frequency-crystal", "external-clock", "external-rc", "internal",
// separated by commas; none when a name is unknown.
std::optional<uint8_t> ParseBoardClocks(std::string_view text);

struct EmulatorOptions {
  const DeviceProfile* profile = nullptr;           // none: the default part; must outlive the emulator
  std::string serialNumber = kDefaultSerialNumber;  // 12 hex digits: the 6 serial number bytes
  std::filesystem::path statePath;                  // empty: memories live in RAM only
  bool realisticTiming = false;
  std::optional<uint8_t> boardClocks;  // none: as the state file says, else the part's own only
  TargetKind target = TargetKind::Automatic;
  std::vector<FaultRule> faultRules;  // installed when the emulator is made
};

// One MKII_SIM_FAULTS entry; none when it is not one.
std::optional<FaultRule> ParseFaultRule(std::string_view entry);

// Options from MKII_SIM_DEVICE, MKII_SIM_STATE, MKII_SIM_TIMING, MKII_SIM_BOARD,
// MKII_SIM_CORE and MKII_SIM_FAULTS; an unknown device name, timing or board is reported on
// stderr and the default used, an unknown fault entry reported and ignored.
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
  uint64_t badToken = 0;         // byte 7 not 0x0E
  uint64_t badSize = 0;          // size field does not match the bytes received (truncated or trailing bytes)
  uint64_t overflowedReads = 0;  // frames longer than the read buffer (a failed transfer)
  uint64_t Dropped() const { return tooShort + badStart + badCrc + badToken + badSize; }
};

struct Breakpoint {
  uint8_t type = 0;    // kBreakTypeProgram or kBreakTypeData
  uint8_t number = 0;  // 1 to 4, or 0 for an unnumbered program breakpoint
  uint32_t address = 0;
  uint8_t mode = 0;
};

struct ReadOutcome {
  // Overflow: the frame was longer than the buffer; the buffer holds its start, the rest is
  // lost (as USB ends such a transfer with an overflow error).
  enum class Result { Frame, Timeout, Unplugged, Overflow } result = Result::Timeout;
  uint32_t transferred = 0;
};

// What became of a bulk-out transfer.
struct WriteOutcome {
  bool failed = false;  // a FailWrite rule: the frame never arrived
  uint32_t status = 0;  // the rule's status (0: the backend's I/O error)
  bool unplug = false;  // an Unplug rule: the emulator goes as the command arrives
  bool replug = false;  // ... and is plugged back in right after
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
  // and dropped, as the real emulator does), unless a FailWrite rule fails the transfer.
  WriteOutcome HostWrite(std::span<const uint8_t> bytes);
  // One bulk-in transfer: waits up to the time-out for the next frame; a longer frame
  // overflows the buffer (Overflow; its rest is lost). Returns Unplugged when the emulator
  // is (or gets) unplugged while waiting.
  // generation: the PlugGeneration() the caller attached to (0: whichever is current).
  ReadOutcome HostRead(std::span<uint8_t> buffer, std::chrono::milliseconds timeout, uint64_t generation = 0);

  // --- Test control ----------------------------------------------------------------------
  void AddFaultRule(FaultRule rule);
  void ClearFaultRules();
  size_t PendingFaultRules() const;

  std::vector<LoggedCommand> CommandLog() const;
  void ClearLog();
  FrameCounters Counters() const;

  // What every host does first, done without frames or log entries: JTAG mode and the
  // part's device descriptor (for tests of single commands; a fresh emulator has neither).
  void PrepareSession();

  // Back to the factory state (memories, fuses and lock as shipped; JTAG reachable again),
  // kept in the state file at once; false when saving failed (reported on stderr).
  bool FactoryReset();
  // The target does not answer on JTAG: JTAGEN unprogrammed, or its clock not on the board.
  bool LockedOut() const;

  // The target; its own methods are thread-safe.
  TargetModel& Target();

  // The target stops by itself (as on a breakpoint hit): stopped at pc, break event queued.
  void SendBreakEvent(uint32_t pc, uint8_t cause = kBreakCauseProgram);
  // Any bytes, queued on the bulk-in pipe as they are (e.g. a stray or damaged frame).
  void QueueRawFrame(std::vector<uint8_t> frame);
  // Frames waiting on the bulk-in pipe (ready now or scheduled).
  size_t QueuedFrames() const;
  void DiscardQueuedFrames();

  // Realistic timing on or off (off by default; MKII_SIM_TIMING=realistic for the bench's).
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
  // Why the state file cannot be used (a directory, a device, no access, another process
  // has it); empty when it can. Such an emulator fails every transfer.
  const std::string& StateProblem() const;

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
