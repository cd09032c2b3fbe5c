// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The emulator's two bulk pipes: frames checked as they come in from the host, and the
// queue of frames that wait on the way out until they are due.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "link/frame.h"

namespace mkii::sim {

using Clock = std::chrono::steady_clock;

// What arrived on the bulk-out pipe and what became of it.
struct FrameCounters {
  uint64_t decoded = 0;   // frames answered (or handled by a fault rule)
  uint64_t tooShort = 0;  // fewer than 11 bytes
  uint64_t badStart = 0;  // first byte not 0x1B
  uint64_t badCrc = 0;
  uint64_t badToken = 0;         // byte 7 not 0x0E
  uint64_t badSize = 0;          // size field does not match the bytes received (truncated or trailing bytes)
  uint64_t overflowedReads = 0;  // frames longer than the read buffer (a failed transfer)
  uint64_t Dropped() const { return tooShort + badStart + badCrc + badToken + badSize; }
};

struct ReadOutcome {
  // Overflow: the frame was longer than the buffer; the buffer holds its start, the rest is
  // lost (as USB ends such a transfer with an overflow error).
  enum class Result { Frame, Timeout, Unplugged, Overflow } result = Result::Timeout;
  uint32_t transferred = 0;
};

// The frame of a bulk-out transfer; none when the emulator drops it (counted by why).
std::optional<DecodedFrame> CheckHostFrame(std::span<const uint8_t> bytes, FrameCounters& counters);

// Frames on the bulk-in pipe, each due at its time.
class BulkInQueue {
 public:
  // Frames leave in the order they were queued, none before its time.
  void Enqueue(Clock::time_point readyAt, std::vector<uint8_t> bytes);
  bool HasFrameDue(Clock::time_point now) const { return !frames_.empty() && frames_.front().readyAt <= now; }
  std::optional<Clock::time_point> NextDue() const;
  // Moves the first frame into the buffer; one longer than the buffer overflows it.
  ReadOutcome Deliver(std::span<uint8_t> buffer, FrameCounters& counters);
  size_t Size() const { return frames_.size(); }
  void Clear() { frames_.clear(); }

 private:
  struct QueuedFrame {
    Clock::time_point readyAt;
    std::vector<uint8_t> bytes;
  };
  std::deque<QueuedFrame> frames_;
};

}  // namespace mkii::sim
