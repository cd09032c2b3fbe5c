// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A flash or EEPROM write in progress under realistic timing: cut short by a power loss, it
// leaves what real memory holds then.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/chip/target_model.h"
#include "sim/emulator/protocol_engine.h"

namespace mkii::sim {

struct WriteRange {
  TargetMemory memory = TargetMemory::Flash;
  uint32_t address = 0;
  uint32_t length = 0;
};

// The flash or EEPROM range a write-memory command programs, if it is one (and fits).
std::optional<WriteRange> PageWriteRange(std::span<const uint8_t> body, const TargetModel& target);

class PageWriteInProgress {
 public:
  // before: what the range held before the command; the pages are written from start to end.
  void Start(WriteRange range, std::vector<uint8_t> before, Clock::time_point start, Clock::time_point end);
  // Ends the write when it is done by now or the power is gone (powerLost, or the target's
  // supply too low); a cut write leaves the pages done new, the rest as before.
  void Resolve(Clock::time_point now, TargetModel& target, ProtocolEngine& engine, bool powerLost = false);

 private:
  struct PageWrite {
    WriteRange range;
    std::vector<uint8_t> before;
    Clock::time_point start;
    Clock::time_point end;
  };
  std::optional<PageWrite> write_;
};

}  // namespace mkii::sim
