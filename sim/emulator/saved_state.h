// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// An emulator's state file: claimed and loaded when the emulator is made, written whenever
// a session ends or power goes and the target's non-volatile memories changed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "devices/device_profiles.h"
#include "sim/chip/state_file.h"
#include "sim/chip/target_model.h"
#include "sim/emulator/protocol_engine.h"

namespace mkii::sim {

class SavedState {
 public:
  SavedState(std::filesystem::path path, const DeviceProfile& profile) : path_(std::move(path)), profile_(profile) {}

  const std::filesystem::path& Path() const { return path_; }
  // Why the file cannot be used; empty when it can (or there is none).
  const std::string& Problem() const { return problem_; }

  // Claims the file and puts what it holds into the target. boardClocks: the board the
  // options give, which wins over the file's.
  void Load(TargetModel& target, ProtocolEngine& engine, std::optional<uint8_t> boardClocks);
  // Writes the file when the memories changed since the last save; false when that failed
  // or the file is left as it was found (reported on stderr).
  bool Save(TargetModel& target, ProtocolEngine& engine);
  // A file left alone (damaged, another part's) may be replaced from now on.
  void AllowReplacing() { saveBlocked_ = false; }

 private:
  std::filesystem::path path_;
  const DeviceProfile& profile_;
  std::shared_ptr<StateFileLock> lock_;
  std::string problem_;
  bool saveBlocked_ = false;
  bool blockedReported_ = false;
  bool programWrites_ = false;  // the running program changed flash or EEPROM
};

}  // namespace mkii::sim
