// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The replay backend: MKII_USB=replay:TRACE answers each request with the reply recorded in
// a protocol trace (link/protocol_trace.h), so a trace recorded on a real unit becomes a
// regression test that needs no hardware. Each request must be the recorded one byte for
// byte; the first that is not fails, naming the first differing byte and its position.
//
// Timed-out reads carry no content, only timing, and the replay runs as fast as it can: a
// recorded reply comes at once however many time-outs the recording waited for it, recorded
// time-outs before a request are passed over when the run sends it, and a read where the
// trace has no reply (the next recorded transfer is a request) times out. So a run that
// polls more or less often than the recorded one still replays, while every byte that went
// over the wire must match.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/protocol_trace.h"
#include "link/usb_access.h"

namespace mkii::usb {

inline constexpr char kReplayBackendName[] = "replay";
// The replay's own statuses.
inline constexpr Status kReplayDiffers = 0x2000E001;     // a request differs from the recorded one
inline constexpr Status kReplayUnreadable = 0x2000E002;  // the trace cannot be read

// A recorded exchange and how far the replay has come through it.
class TraceReplay {
 public:
  // Reads a trace file; throws std::runtime_error naming the file (and line) it cannot read.
  static std::shared_ptr<TraceReplay> FromFile(const std::string& path);
  TraceReplay(std::vector<TraceTransfer> transfers, std::vector<std::string> notes);

  // A request: matched against the next recorded one, its recorded status returned.
  Status Write(std::span<const uint8_t> request, uint32_t& transferred);
  // The next recorded reply (at most buffer's size), or a time-out when the trace has none here.
  Status Read(std::span<uint8_t> buffer, uint32_t& received);

  // The first difference in words; empty while every request matched.
  std::string Difference() const;
  // The recorded requests not yet replayed.
  size_t RequestsLeft() const;
  // The text of the first note "KEY TEXT" of the trace, as ProtocolTrace::Note wrote it.
  std::optional<std::string> Note(std::string_view key) const;

 private:
  // Passes over recorded time-outs; under mutex_.
  void SkipTimeouts();

  mutable std::mutex mutex_;
  const std::vector<TraceTransfer> transfers_;
  const std::vector<std::string> notes_;
  size_t next_ = 0;
  size_t requests_ = 0;  // replayed so far
  std::string difference_;
};

// The replay that MKII_USB=replay:PATH names: one per process and path, so a link made anew
// (after a Disconnect) goes on where the last one stopped. nullptr when MKII_USB names no
// replay; throws std::runtime_error for a trace that cannot be read.
std::shared_ptr<TraceReplay> RequestedReplay();

// A backend that presents one emulator and answers from the replay.
std::unique_ptr<UsbAccess> CreateReplayAccess(std::shared_ptr<TraceReplay> replay);
// The backend MKII_USB=replay:PATH selects: a failing one (saying why) for an unreadable trace.
std::unique_ptr<UsbAccess> CreateRequestedReplayAccess();

}  // namespace mkii::usb
