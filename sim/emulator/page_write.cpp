// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/emulator/page_write.h"

#include <algorithm>
#include <utility>

#include "sim/emulator/protocol_codes.h"

namespace mkii::sim {

std::optional<WriteRange> PageWriteRange(std::span<const uint8_t> body, const TargetModel& target) {
  if (body.size() < 10 || body[0] != kCmndWriteMemory) return std::nullopt;
  const uint8_t type = body[1];
  const bool flash = type == kMemFlashPage || type == kMemSpm;
  if (!flash && type != kMemEepromPage && type != kMemEeprom) return std::nullopt;
  const WriteRange range{flash ? TargetMemory::Flash : TargetMemory::Eeprom,
                         static_cast<uint32_t>(body[6] | body[7] << 8 | body[8] << 16 | body[9] << 24),
                         static_cast<uint32_t>(body.size() - 10)};
  if (range.length == 0 || uint64_t{range.address} + range.length > target.Size(range.memory)) return std::nullopt;
  return range;
}

void PageWriteInProgress::Start(WriteRange range, std::vector<uint8_t> before, Clock::time_point start,
                                Clock::time_point end) {
  write_ = PageWrite{range, std::move(before), start, end};
}

// The pages of the command are programmed one after the other over its busy time. When
// the target loses its supply (or the emulator its USB power) before the end, what real
// flash holds stays: pages done are new, the one in progress partly, the rest as before.
void PageWriteInProgress::Resolve(Clock::time_point now, TargetModel& target, ProtocolEngine& engine, bool powerLost) {
  if (!write_) return;
  if (now >= write_->end) {
    write_.reset();
    return;
  }
  powerLost = powerLost || target.TargetVoltageMv() < kMinimumTargetVoltageMv;
  if (!powerLost) return;
  const PageWrite write = std::move(*write_);
  write_.reset();
  const auto& range = write.range;
  std::vector<uint8_t> held = target.Read(range.memory, range.address, range.length);
  const double share = std::chrono::duration<double>(std::max(now, write.start) - write.start) /
                       std::chrono::duration<double>(write.end - write.start);  // of the whole command
  // Pages take equal shares of the time, so the bytes before the cut are the pages done
  // and the first part of the one in progress.
  const auto done = static_cast<size_t>(share * range.length);
  std::copy(write.before.begin() + static_cast<std::ptrdiff_t>(done), write.before.end(),
            held.begin() + static_cast<std::ptrdiff_t>(done));
  target.Write(range.memory, range.address, held);
  engine.MarkChanged();
}

}  // namespace mkii::sim
