// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The target as gdb sees it, made of the agent's callbacks only: avr-gdb's address spaces
// and register file, breakpoints and watchpoints by address, stepping and the stop cause.
//
// avr-gdb's addresses: flash from 0 (bytes), data space from 0x800000, EEPROM from
// 0x810000, and, as avr-libc's ELF sections place them, the fuse bytes from 0x820000, the
// lock byte at 0x830000 and the signature from 0x840000. The emulator counts program
// addresses (program counter, program breakpoints, run-to) in 16-bit words, so flash byte
// addresses are halved on the way in and doubled on the way out.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "devices/device_profiles.h"
#include "mkii/debug_agent.h"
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

class Target {
 public:
  Target(const DebugAgentTable& agent, const DeviceProfile& part) : agent_(agent), part_(part) {}

  const DeviceProfile& Part() const { return part_; }
  const DebugAgentTable& Agent() const { return agent_; }

  // Each: the agent's status, 0 on success.
  AgentStatus ReadRegisterFile(std::vector<uint8_t>& file) const;
  AgentStatus WriteRegisterFile(std::span<const uint8_t> file) const;
  AgentStatus ReadRegister(int number, uint32_t& value) const;
  AgentStatus WriteRegister(int number, uint32_t value) const;
  AgentStatus ReadProgramCounter(uint32_t& byteAddress) const;

  // Flash writes go through the loader (vFlash); here they are refused with 9.
  AgentStatus ReadMemory(uint64_t address, std::span<uint8_t> bytes);
  AgentStatus WriteMemory(uint64_t address, std::span<const uint8_t> bytes) const;

  // Program breakpoints (Software, Hardware) at flash byte addresses, watchpoints at data
  // addresses. Setting the same one twice keeps one; removing an unknown one succeeds.
  AgentStatus InsertBreak(BreakKind kind, uint64_t address);
  AgentStatus RemoveBreak(BreakKind kind, uint64_t address);
  // Forgets them all with the agent (a client that leaves takes its breakpoints along).
  void RemoveAllBreaks();

  // Values of the watched bytes, taken before a run so that the stop can name the
  // watchpoint whose variable changed.
  void SnapshotWatched();
  // Why the target stopped at pc (byte address): a breakpoint there, else a watchpoint.
  StopCause CauseAt(uint32_t pc);

  AgentStatus Step() const;
  AgentStatus Reset() const;
  // Erases the chip. The agent's flash page cache outlives a chip erase, so every page gdb
  // has read is then written as erased (0xFF), which makes the agent forget it; pages in
  // keep, which the caller writes next, are left to it.
  AgentStatus EraseChip(const std::set<uint32_t>& keep = {});
  // Writes the chain of flash pages in programming mode.
  AgentStatus Program(const MemoryChain& pages) const;

  // After an agent call failed, connects again with the same part: an emulator that was
  // unplugged and plugged back in has lost its mode and would fail every call until then.
  // The agent forgets its breakpoints and flash page cache, and so does the target. A
  // healthy session pays nothing; a chip error costs one reconnect and no loop.
  void Heal();

 private:
  struct Key {
    BreakKind kind;
    uint64_t address;
    auto operator<=>(const Key&) const = default;
  };
  std::optional<uint8_t> WatchedByte(uint64_t address);
  AgentStatus Noted(AgentStatus status) const;

  const DebugAgentTable& agent_;
  const DeviceProfile& part_;
  std::map<Key, int32_t> handles_;
  std::map<uint64_t, std::optional<uint8_t>> watchedBefore_;
  std::set<uint32_t> readFlashPages_;  // page numbers
  mutable bool needsReconnect_ = false;
};

}  // namespace mkii::gdb
