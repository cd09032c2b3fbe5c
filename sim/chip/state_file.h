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
};

// How long a second process waits for the simulated chip before giving up.
inline constexpr std::chrono::milliseconds kStateLockWait{2000};

// Exclusive use of a state file while it lives; the emulators of one process share it.
class StateFileLock;
struct StateFileClaim {
  std::shared_ptr<StateFileLock> lock;  // none when the file cannot be used
  std::string problem;                  // why not: one line for the user
};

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
// Empty on success, else what went wrong.
std::string SaveStateFile(const std::filesystem::path& path, const DeviceProfile& profile,
                          const NonVolatileState& state);

}  // namespace mkii::sim
