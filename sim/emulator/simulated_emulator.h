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
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device_profiles.h"
#include "platform/event.h"
#include "sim/chip/target_model.h"
#include "sim/emulator/emulator_options.h"
#include "sim/emulator/fault_rules.h"
#include "sim/emulator/protocol_codes.h"
#include "sim/emulator/wire.h"

namespace mkii::sim {

struct LoggedCommand {
  uint16_t sequence = 0;
  std::vector<uint8_t> body;  // from the command code on
  uint8_t Code() const { return body.empty() ? 0 : body[0]; }
};

struct Breakpoint {
  uint8_t type = 0;    // kBreakTypeProgram or kBreakTypeData
  uint8_t number = 0;  // 1 to 4, or 0 for an unnumbered program breakpoint
  uint32_t address = 0;
  uint8_t mode = 0;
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
  // interrupt: a read that waits ends (Timeout) as soon as it is set.
  ReadOutcome HostRead(std::span<uint8_t> buffer, std::chrono::milliseconds timeout, uint64_t generation = 0,
                       const ManualResetEvent* interrupt = nullptr);

  // --- Test control ----------------------------------------------------------------------
  void AddFaultRule(FaultRule rule);
  void ClearFaultRules();
  size_t PendingFaultRules() const;

  std::vector<LoggedCommand> CommandLog() const;
  void ClearLog();
  FrameCounters Counters() const;

  // What every host does first, done without frames or log entries: JTAG mode, a debug
  // clock below a quarter of the target's clock, and the part's device descriptor (for
  // tests of single commands; a fresh emulator has none of them).
  void PrepareSession();

  // Back to the factory state (memories, fuses and lock as shipped; JTAG reachable again),
  // kept in the state file at once; false when saving failed (reported on stderr).
  bool FactoryReset();
  // The target's supply off and on again (fuses such as DWEN take effect, debugWIRE left is
  // undone), kept in the state file at once; false when saving failed (reported on stderr).
  bool CycleTargetPower();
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
  // Erase-and-write cycles the emulator made on each flash page (page number -> cycles):
  // every software breakpoint set or cleared over debugWIRE, and every page that a program
  // memory write in debug mode touched.
  std::map<uint32_t, uint32_t> FlashPageRewrites() const;

  // Writes the state file now when one is configured and the memories changed since the last
  // save; false when that failed (reported on stderr).
  bool SaveState();
  const std::filesystem::path& StatePath() const;
  // Why the state file cannot be used (a directory, a device, no access, another process
  // has it); empty when it can. Such an emulator fails every transfer.
  const std::string& StateProblem() const;
  // Why the state file's contents were not taken (damaged, another part's): the chip started
  // factory-fresh and the file is left alone. Empty when they were, or there was none.
  const std::string& StateLoadProblem() const;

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
