// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/emulator/wire.h"

#include <algorithm>
#include <utility>

namespace mkii::sim {
namespace {

std::optional<DecodedFrame> Drop(uint64_t& counter) {
  ++counter;
  return std::nullopt;
}

}  // namespace

std::optional<DecodedFrame> CheckHostFrame(std::span<const uint8_t> bytes, FrameCounters& counters) {
  if (bytes.size() < kFrameOverhead + 1) return Drop(counters.tooShort);
  if (bytes[0] != kFrameStart) return Drop(counters.badStart);
  const size_t crcAt = bytes.size() - 2;
  if (FrameCrc(bytes.first(crcAt)) != static_cast<uint16_t>(bytes[crcAt] | (bytes[crcAt + 1] << 8))) {
    return Drop(counters.badCrc);
  }
  if (bytes[7] != kFrameToken) return Drop(counters.badToken);
  auto frame = DecodeFrame(bytes);
  if (!frame || frame->bodySize != bytes.size() - kFrameOverhead) return Drop(counters.badSize);
  return frame;
}

void BulkInQueue::Enqueue(Clock::time_point readyAt, std::vector<uint8_t> bytes) {
  // The pipe is first in, first out: a break event the target raises while a slow command's
  // reply is still on its way follows that reply, as the emulator sends them in that order.
  if (!frames_.empty()) readyAt = std::max(readyAt, frames_.back().readyAt);
  frames_.push_back(QueuedFrame{readyAt, std::move(bytes)});
}

std::optional<Clock::time_point> BulkInQueue::NextDue() const {
  if (frames_.empty()) return std::nullopt;
  return frames_.front().readyAt;
}

ReadOutcome BulkInQueue::Deliver(std::span<uint8_t> buffer, FrameCounters& counters) {
  QueuedFrame frame = std::move(frames_.front());
  frames_.pop_front();
  const size_t count = std::min(buffer.size(), frame.bytes.size());
  std::copy_n(frame.bytes.begin(), count, buffer.begin());
  if (count < frame.bytes.size()) {
    ++counters.overflowedReads;
    return {ReadOutcome::Result::Overflow, static_cast<uint32_t>(count)};
  }
  return {ReadOutcome::Result::Frame, static_cast<uint32_t>(count)};
}

}  // namespace mkii::sim
