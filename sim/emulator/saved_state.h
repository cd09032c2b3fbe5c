// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// An emulator's state file: claimed and loaded when the emulator is made, and written
// through as the chip changes, as a chip keeps what is written: each flash or EEPROM page,
// the fuses and lock byte, the board and the supply, each where it lives in the file. A
// change the pages cannot say (an erase, a program's own writes) replaces the whole file
// atomically. No write waits for the disk (fsync): what must outlive the process, however it
// ends, is in the system's file cache when the write returns; a machine that loses power
// may lose the last writes, and the records' checksums then name the damage.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_profiles.h"
#include "sim/chip/recorded_changes.h"
#include "sim/chip/state_file.h"
#include "sim/chip/state_file_system.h"
#include "sim/chip/target_model.h"
#include "sim/emulator/protocol_engine.h"

namespace mkii::sim {

class SavedState {
 public:
  // changes: what the target records of its writes.
  SavedState(std::filesystem::path path, const DeviceProfile& profile, std::shared_ptr<ChangeRecorder> changes);
  ~SavedState();

  const std::filesystem::path& Path() const { return path_; }
  // Why the file cannot be used; empty when it can (or there is none).
  const std::string& Problem() const { return problem_; }
  // Why what the file holds was not taken (damaged, another part's); empty when it was.
  const std::string& LoadProblem() const { return loadProblem_; }

  // Claims the file and puts what it holds into the target. boardClocks: the board the
  // options give, which wins over the file's.
  void Load(TargetModel& target, ProtocolEngine& engine, std::optional<uint8_t> boardClocks);
  // Writes what changed since the last save; false when that failed or the file is left as
  // it was found (reported on stderr). Cheap when nothing changed.
  bool Save(TargetModel& target, ProtocolEngine& engine);
  // A file left alone (damaged, another part's) may be replaced from now on.
  void AllowReplacing() {
    saveBlocked_ = false;
    loadProblem_.clear();
  }

 private:
  bool SaveWhole(TargetModel& target, ProtocolEngine& engine);
  bool SaveChanges(const TargetChanges& changes, TargetModel& target, ProtocolEngine& engine);
  std::vector<uint8_t> Tail(TargetModel& target, ProtocolEngine& engine) const;

  std::filesystem::path path_;
  const DeviceProfile& profile_;
  StateFileLayout layout_;
  std::shared_ptr<ChangeRecorder> changes_;
  std::shared_ptr<StateFileLock> lock_;
  std::unique_ptr<os::FileForUpdate> file_;  // none: the next save writes the whole file
  std::vector<uint8_t> savedTail_;           // the tail's data as the file has it
  std::string problem_;
  std::string loadProblem_;
  bool saveBlocked_ = false;
  bool blockedReported_ = false;
  bool pendingWhole_ = false;  // a whole save failed: the next one tries again
};

}  // namespace mkii::sim
