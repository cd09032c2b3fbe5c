// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The protocol trace: with MKII_TRACE=<file>, every bulk transfer of the link is appended
// to the file as one line, flushed at once so it survives a crash and can be followed live:
//   <seconds since the link was created, 6 decimals> <'>' write | '<' read | 'x' read and
//   dropped> <status 0x%08X> <byte count> <bytes as lowercase hex>
// A write shows the bytes handed to the transfer, a read the bytes received; with no bytes
// the line ends after the count. A line that starts with "# " is a note on what produced
// the trace (the backend, the simulation), not a transfer.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/usb_access.h"

namespace mkii {

// Dropped: a stale frame drained from the link after a failed exchange (see EmulatorDevice).
enum class TraceDirection : char { Write = '>', Read = '<', Dropped = 'x' };

inline constexpr char kTraceEnvironmentVariable[] = "MKII_TRACE";

inline constexpr std::string_view kTraceNotePrefix = "# ";

// One trace line without its line end.
std::string FormatTraceLine(std::chrono::nanoseconds sinceStart, TraceDirection direction, usb::Status status,
                            std::span<const uint8_t> bytes);

// A transfer line read back (its time is left out: it is the one thing that differs
// between two runs of the same exchange).
struct TraceTransfer {
  TraceDirection direction = TraceDirection::Write;
  usb::Status status = usb::kSuccess;
  std::vector<uint8_t> bytes;
};

// A line as FormatTraceLine writes it; nothing for a note or a line that is not one.
std::optional<TraceTransfer> ParseTraceLine(std::string_view line);

class ProtocolTrace {
 public:
  // Opens the file for appending; when that fails, says so in one line on stderr and stays off.
  explicit ProtocolTrace(const std::string& path);
  ProtocolTrace(const ProtocolTrace&) = delete;
  ProtocolTrace& operator=(const ProtocolTrace&) = delete;

  // The trace MKII_TRACE asks for; nullptr when it is unset or empty.
  static std::unique_ptr<ProtocolTrace> FromEnvironment();

  bool IsOn() const { return file_ != nullptr; }
  // Appends one line; does nothing while the trace is off.
  void Record(TraceDirection direction, usb::Status status, std::span<const uint8_t> bytes);
  // Appends a note line ("# " and the text); does nothing while the trace is off.
  void Note(std::string_view text);

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  const std::chrono::steady_clock::time_point start_;
  void Append(std::string line);

  std::unique_ptr<std::FILE, FileCloser> file_;
  std::mutex writeMutex_;
};

}  // namespace mkii
