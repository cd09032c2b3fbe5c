// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Which parts of the target's non-volatile memories changed since they were last taken, so
// that only those go to the state file: flash and EEPROM by page, the fuses and lock byte
// together. Filled by a target model that records every write it is given.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/device_profiles.h"
#include "sim/chip/target_model.h"

namespace mkii::sim {

struct TargetChanges {
  std::vector<uint32_t> flashPages;  // each once, in the order written
  std::vector<uint32_t> eepromPages;
  bool fusesOrLock = false;
  bool everything = false;  // a whole memory at once (an erase, a factory reset)
  bool Any() const { return everything || fusesOrLock || !flashPages.empty() || !eepromPages.empty(); }
};

// Thread-safe.
class ChangeRecorder {
 public:
  explicit ChangeRecorder(const DeviceProfile& profile);
  void Mark(TargetMemory memory, uint32_t address, size_t length);
  void MarkAll(TargetMemory memory);
  TargetChanges Take();

 private:
  struct Pages {
    uint32_t size;
    std::vector<bool> marked;
  };
  void MarkPages(Pages& pages, std::vector<uint32_t>& list, uint32_t address, size_t length);

  std::mutex mutex_;
  Pages flash_;
  Pages eeprom_;
  TargetChanges changes_;
};

// The model, with every change to its memories given to the recorder. A program that runs on
// the model's CPU core writes past it: TakeProgramWrites says so.
std::unique_ptr<TargetModel> RecordingChanges(std::unique_ptr<TargetModel> model,
                                              std::shared_ptr<ChangeRecorder> recorder);

}  // namespace mkii::sim
