// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The simulated target's non-volatile memories on disk, so that what one process programs
// the next one finds. Written atomically (a temporary file of a unique name, then rename);
// one process at a time uses a file (a lock on "<file>.lock").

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

namespace mkii::sim {

// The target's supply outlives the host's programs: what the fuses were at the last power-up
// and whether debugWIRE was left since.
struct SupplyState {
  std::array<uint8_t, 3> poweredUpFuses{0xFF, 0xFF, 0xFF};
  bool debugWireLeft = false;
  auto operator<=>(const SupplyState&) const = default;
};

struct NonVolatileState {
  std::vector<uint8_t> flash;
  std::vector<uint8_t> eeprom;
  std::vector<uint8_t> fuses;
  uint8_t lock = 0xFF;
  uint8_t boardClocks = 0;            // BoardClockBit values: the clocks of the board the chip sits on
  std::optional<SupplyState> supply;  // none (a file of before): the chip powers up afresh
};

struct StateLoad {
  std::optional<NonVolatileState> state;  // none: nothing usable
  std::string problem;                    // empty when the file simply does not exist yet
  bool inCurrentFormat = false;           // so its parts can be written in place
};

// How long a second process waits for the simulated chip before giving up.
inline constexpr std::chrono::milliseconds kStateLockWait{2000};

// Exclusive use of a state file while it lives; the emulators of one process share it.
class StateFileLock;
struct StateFileClaim {
  std::shared_ptr<StateFileLock> lock;  // none when the file cannot be used
  std::string problem;                  // why not: one line for the user
};

// Why the path cannot be used as the state file (a directory or device; not readable or
// writable, or its folder), one line for the user; empty when it can.
std::string UnusableStatePath(const std::filesystem::path& path);

// Checks that the path can be used (not a directory or device; readable and writable,
// its folder too) and takes the lock, waiting up to wait for another process to let go.
StateFileClaim ClaimStateFile(const std::filesystem::path& path, std::chrono::milliseconds wait = kStateLockWait);

// At exit, once the state files are written: lets go of every lock this process holds.
void ReleaseStateFileLocks();

// For a process about to end at once, from a signal handler (async-signal-safe): removes the
// lock files this process holds, as letting go of them does.
void RemoveStateFileLocksAtOnce();

// Reads the file for this part; a file for another part or a damaged one gives a problem text.
StateLoad LoadStateFile(const std::filesystem::path& path, const DeviceProfile& profile);
// Empty on success, else what went wrong. The whole file, replaced atomically.
std::string SaveStateFile(const std::filesystem::path& path, const DeviceProfile& profile,
                          const NonVolatileState& state);

// Where each part of the state lives in a file of the current version, so that a change is
// written where it belongs: the header in the first 4 KiB block, then one record per flash
// page, one per EEPROM page, and one for the fuses, lock byte, board and supply (the tail).
// A record is its bytes and their checksum; no record crosses a 4 KiB block, so that writing
// one is a single positioned write into one page of the system's file cache, which a
// process killed at any moment leaves whole or untouched. Zeros fill the rest of each block.
class StateFileLayout {
 public:
  enum class Region { Flash, Eeprom };
  static constexpr uint32_t kBlock = 4096;

  explicit StateFileLayout(const DeviceProfile& profile);
  uint32_t PageSize(Region region) const { return region == Region::Flash ? flashPageSize_ : eepromPageSize_; }
  uint32_t Pages(Region region) const { return region == Region::Flash ? flashPages_ : eepromPages_; }
  size_t PageRecord(Region region, uint32_t page) const;
  size_t TailRecord() const { return tailStart_; }
  uint32_t TailSize() const { return tailSize_; }
  size_t FileSize() const { return tailStart_ + kBlock; }

 private:
  uint32_t flashPageSize_;
  uint32_t eepromPageSize_;
  uint32_t flashPages_;
  uint32_t eepromPages_;
  uint32_t tailSize_;
  size_t flashStart_ = 0;
  size_t eepromStart_ = 0;
  size_t tailStart_ = 0;
};

// A record's bytes for its place in the file: the data, then their checksum (with the offset).
std::vector<uint8_t> EncodeStateRecord(size_t offset, std::span<const uint8_t> data);
// The tail's data: fuses, lock byte, board clocks, the supply.
std::vector<uint8_t> StateTail(const NonVolatileState& state);

}  // namespace mkii::sim
