// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The target as gdb sees it, made of the agent's callbacks only: avr-gdb's address spaces
// and register file, breakpoints and watchpoints by address, stepping and the stop cause.
//
// avr-gdb's addresses: flash from 0 (bytes), data space from 0x800000, EEPROM from
// 0x810000, and, as avr-libc's ELF sections place them, the fuse bytes from 0x820000, the
// lock byte at 0x830000 and the signature from 0x840000 (its last byte first, as
// avr/signature.h lays it out). The emulator counts program
// addresses (program counter, program breakpoints, run-to) in 16-bit words, so flash byte
// addresses are halved on the way in and doubled on the way out.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/way_to_chip.h"
#include "devices/device_profiles.h"
#include "mkii/debug_agent.h"
#include "programming/chip_configuration.h"
#include "programming/flash_wear.h"
#include "programming/hex_file.h"

namespace mkii::gdb {

inline constexpr uint32_t kDataBase = 0x800000;
inline constexpr uint32_t kEepromBase = 0x810000;
inline constexpr uint32_t kFuseBase = 0x820000;
inline constexpr uint32_t kLockBase = 0x830000;
inline constexpr uint32_t kSignatureBase = 0x840000;

// g and G: r0..r31, SREG, SP (2 bytes), PC (4 bytes, byte address), little-endian.
inline constexpr std::size_t kRegisterFileSize = 39;
inline constexpr int kRegisterSreg = 0x20;
inline constexpr int kRegisterSp = 0x21;
inline constexpr int kRegisterPc = 0x22;

enum class Space { Flash, Data, Eeprom, Fuses, Lock, Signature };

struct Location {
  Space space;
  uint32_t offset;  // within the space
};

// Where a gdb address range lies; nothing when it leaves its space or names none.
std::optional<Location> Locate(const DeviceProfile& part, uint64_t address, uint64_t length);

// gdb's breakpoint and watchpoint kinds (the digit of Z and z).
enum class BreakKind { Software = 0, Hardware = 1, Write = 2, Read = 3, Access = 4 };

// What stopped the target, for the stop reply.
struct StopCause {
  std::optional<BreakKind> kind;  // a breakpoint or watchpoint of ours; nothing: other
  uint32_t address = 0;           // gdb address of the watchpoint
};

using Configuration = ChipConfiguration;

// Rewrites of one flash page that software breakpoints may cost in a session: 1% of the
// 10,000 erase/write cycles the flash is rated for. A session that keeps its breakpoints
// (the server leaves them in flash from stop to stop) costs a page two per breakpoint; a
// client that sets and removes them in a loop reaches this in seconds, not after wearing
// out the page.
inline constexpr uint32_t kDefaultWearLimit = 100;
// A page's rewrites are told to gdb at each multiple of this.
inline constexpr uint32_t kWearNoticeStep = 100;

class Target {
 public:
  // allowLockout: fuse and lock values the lock-out guard refuses are written all the same;
  // anyPart: a program built for another part (its signature section) is loaded all the same.
  // way: what the table's way to the chip offers (over debugWIRE: no watchpoints, no chip
  // erase, fuses and lock bits only as ISP read them).
  Target(const DebugAgentTable& agent, const DeviceProfile& part, bool allowLockout = false, bool anyPart = false,
         const WayToChip& way = kJtagWay)
      : agent_(agent),
        part_(part),
        softwareBreaks_(part.softwareBreakpoints),
        allowLockout_(allowLockout),
        anyPart_(anyPart),
        way_(way) {}

  const DeviceProfile& Part() const { return part_; }
  const DebugAgentTable& Agent() const { return agent_; }
  const WayToChip& Way() const { return way_; }

  // Each: the agent's status, 0 on success.
  AgentStatus ReadRegisterFile(std::vector<uint8_t>& file) const;
  AgentStatus WriteRegisterFile(std::span<const uint8_t> file);
  AgentStatus ReadRegister(int number, uint32_t& value) const;
  AgentStatus WriteRegister(int number, uint32_t value);
  AgentStatus ReadProgramCounter(uint32_t& byteAddress) const;

  // Flash writes go through the loader (vFlash); here they are refused with 9. Fuse, lock
  // and signature reads are served from Config(); fuse and lock writes pass the lock-out
  // guard, skip a value the chip already holds, and are read back.
  AgentStatus ReadMemory(uint64_t address, std::span<uint8_t> bytes);
  AgentStatus WriteMemory(uint64_t address, std::span<const uint8_t> bytes);
  // Why the last failed call failed, in words for gdb; empty when there is nothing to add.
  std::string TakeProblem() { return std::exchange(problem_, {}); }
  // Lines for gdb's console, which gdb shows only with the next packet that takes them (a
  // stop reply, a monitor command's answer); each is on the server's stderr at once: the
  // fuses a load left, what the first software breakpoint costs, each hundredth rewrite of
  // a page.
  std::vector<std::string> TakeNotices() { return std::exchange(notices_, {}); }

  // The chip's signature alone, whatever part it is (programming mode: the target is reset).
  static AgentStatus ReadSignature(const DebugAgentTable& agent, std::array<uint8_t, 3>& signature);
  // Reads the fuses, lock byte and signature in programming mode: the target is reset.
  // Over debugWIRE only the signature is read; the fuses stay as KnowConfiguration gave them.
  AgentStatus ReadConfiguration();
  // The fuses and lock byte as ISP read them just before debugWIRE took the reset pin.
  void KnowConfiguration(Configuration configuration) { config_ = std::move(configuration); }
  // As last read (at connect, after a write of them, after a chip erase); nothing when the
  // read failed.
  const std::optional<Configuration>& Config() const { return config_; }
  // Programs and reads back the high fuse's OCDEN bit (programmed: on).
  AgentStatus SetOnChipDebugging(bool enabled);
  // OCDEN as gdb's last write of its fuse byte asked for it (a loaded program's .fuse
  // section, say); nothing when gdb never wrote it.
  std::optional<bool> OnChipDebuggingAskedFor() const { return ocdenAskedFor_; }

  // Program breakpoints (Software, Hardware) at flash byte addresses, watchpoints at data
  // addresses. Setting the same one twice keeps one; removing an unknown one succeeds.
  AgentStatus InsertBreak(BreakKind kind, uint64_t address);
  AgentStatus RemoveBreak(BreakKind kind, uint64_t address);
  // Forgets them all with the agent (a client that leaves takes its breakpoints along).
  void RemoveAllBreaks();
  // Over debugWIRE a program breakpoint gdb removes stays with the emulator until the target
  // runs, steps or is written: gdb removes every breakpoint at each stop and inserts it again
  // before going on, and a software one costs a flash page rewrite each time. Called before
  // each run (not a step) and each flash write; clears them from the emulator.
  void ReleaseParkedBreaks();
  // Flash page rewrites that software breakpoints cost over debugWIRE so far.
  uint32_t BreakFlashRewrites() const { return breakFlashRewrites_; }
  // Over debugWIRE: each page's rewrites counted across sessions. A software breakpoint
  // whose set and removal would take its page past the limit in this session is refused.
  void UseFlashWear(std::unique_ptr<FlashWear> wear) { wear_ = std::move(wear); }
  void SetWearLimit(uint32_t rewrites) { wearLimit_ = rewrites; }
  uint32_t WearLimit() const { return wearLimit_; }
  // The pages worn in this session, for monitor.
  std::string WearText() const;

  // Values of the watched bytes, taken before a run so that the stop can name the
  // watchpoint whose variable changed.
  void SnapshotWatched();
  // Why the target stopped at pc (byte address): a breakpoint there, else a watchpoint.
  StopCause CauseAt(uint32_t pc);

  AgentStatus Step();
  // One step, then the program counter it stopped at (byte address): all a range step needs
  // to decide on the next one, and over debugWIRE the step's own break event tells it.
  AgentStatus StepAndLocate(uint32_t& pc);
  // Whether gdb has a program breakpoint (software or hardware) at pc (byte address).
  bool ProgramBreakAt(uint32_t pc) const;
  AgentStatus Reset() const;
  // Erases the chip (the agent forgets its flash page cache with it). Software breakpoints,
  // BREAKs in flash, are lifted first and set again after, as around Program.
  AgentStatus EraseChip();
  // True when the chip erase keeps the EEPROM (EESAVE programmed, as last read).
  bool EraseKeepsEeprom() const;
  // Writes the chain of flash pages in programming mode. A software breakpoint gdb keeps
  // inserted in a page it writes (set breakpoint always-inserted on) is lifted before and set
  // again after: the emulator puts the instruction it saved back when it clears a BREAK,
  // which would otherwise undo the new page.
  AgentStatus Program(const MemoryChain& pages);
  // Fills the chain's requests (flash, gdb byte addresses) from the chip itself, never a
  // cache, as a verify must: over JTAG in programming mode, which resets the target; over
  // debugWIRE, whose table forgets its cache at every write and every failed exchange, by
  // the debug reads.
  AgentStatus ReadFlashFromChip(MemoryChain& reads);

  // After an agent call failed in a way the link may be to blame for, asks the emulator a
  // harmless question; only when that fails too, connects again with the same part: an
  // emulator that was unplugged and plugged back in has lost its mode and would fail every
  // call until then. A refusal (by the emulator or the agent's own checks) leaves the target
  // where it was. On a reconnect the agent forgets its breakpoints and flash page cache,
  // and so does the target. True when it connected again.
  // Over debugWIRE the breakpoints gdb holds are set again after the reconnect hook ran.
  bool Heal();
  // Over debugWIRE a stop just past one of our breakpoints is a BREAK the emulator forgot
  // (the target's power was cycled): the hook puts the words back, the breakpoints are set
  // again and the program counter goes back to the breakpoint. True when so, pc corrected.
  bool RecoverForgottenBreak(uint32_t& pc);
  // Runs right after a reconnect, before anything else is asked of the target.
  void OnReconnect(std::function<void()> hook) { onReconnect_ = std::move(hook); }
  // Since a reconnect failed and until one succeeds.
  bool EmulatorLost() const { return lost_; }
  // Lost, or a call failed in a way the link may be to blame for, not yet looked into.
  bool LinkInDoubt() const { return lost_ || linkSuspect_; }

 private:
  struct Key {
    BreakKind kind;
    uint64_t address;
    auto operator<=>(const Key&) const = default;
  };
  std::optional<uint8_t> WatchedByte(uint64_t address);
  AgentStatus ReadProgramCounterUnchecked(uint32_t& byteAddress) const;
  AgentStatus Noted(AgentStatus status) const;
  AgentStatus Refuse(std::string why);
  AgentStatus SetProgramBreak(uint32_t word, int32_t& handle);
  AgentStatus ClearBreak(const Key& key, int32_t handle);
  void NoteSoftwareBreak(uint64_t address, int32_t handle);
  // The software breakpoints whose flash page inPage names, cleared from the emulator.
  std::vector<Key> LiftSoftwareBreaks(const std::function<bool(uint32_t page)>& inPage);
  void SetAgain(const std::vector<Key>& lifted);
  void CountRewrite(uint64_t address);
  std::optional<std::string> WearRefusal(uint64_t address) const;
  void Notice(const std::string& text);
  bool MoveProgramBreakOutOfASlot();
  void SetBreaksAgain(const std::map<Key, int32_t>& held);
  AgentStatus WriteConfigurationBytes(const Location& where, std::span<const uint8_t> bytes);
  AgentStatus CheckSignature(const Location& where, std::span<const uint8_t> bytes);
  void NoteOcdenAskedFor(const Location& where, std::span<const uint8_t> bytes);
  AgentStatus LeaveFusesOfALoad(std::span<const uint8_t> bytes);
  // The way's reason, and what to do instead.
  std::string FusesNeedAnotherWay() const;
  // The signature as avr-libc's .signature section lays it out: its last byte first.
  std::array<uint8_t, 3> SignatureSection() const;
  std::vector<std::string> Hazards(const Configuration& current, const Configuration& wanted) const;

  const DebugAgentTable& agent_;
  const DeviceProfile& part_;
  std::map<Key, int32_t> handles_;
  std::map<uint64_t, std::optional<uint8_t>> watchedBefore_;
  bool softwareBreaks_;
  bool allowLockout_;
  bool anyPart_;
  WayToChip way_;
  std::map<Key, int32_t> parked_;  // removed by gdb, still set in the emulator (debugWIRE)
  uint32_t breakFlashRewrites_ = 0;
  bool toldFlashWear_ = false;
  std::unique_ptr<FlashWear> wear_;
  uint32_t wearLimit_ = kDefaultWearLimit;
  std::set<uint32_t> wornPages_;  // rewritten in this session
  bool toldWearProblem_ = false;
  std::vector<std::string> notices_;
  std::optional<Configuration> config_;
  std::optional<bool> ocdenAskedFor_;
  std::string problem_;
  std::function<void()> onReconnect_;
  mutable bool linkSuspect_ = false;
  bool lost_ = false;
};

}  // namespace mkii::gdb
