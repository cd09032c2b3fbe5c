// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The protocol trace: with MKII_TRACE=<file>, every bulk transfer of the link is appended
// to the file as one line, flushed at once so it survives a crash and can be followed live:
//   <seconds since the link was created, 6 decimals> <'>' write | '<' read | 'x' read and
//   dropped> <status 0x%08X> <byte count> <bytes as lowercase hex>
// A write shows the bytes handed to the transfer, a read the bytes received; with no bytes
// the line ends after the count.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "link/usb_access.h"

namespace mkii {

// Dropped: a stale frame drained from the link after a failed exchange (see EmulatorDevice).
enum class TraceDirection : char { Write = '>', Read = '<', Dropped = 'x' };

inline constexpr char kTraceEnvironmentVariable[] = "MKII_TRACE";

// One trace line without its line end.
std::string FormatTraceLine(std::chrono::nanoseconds sinceStart, TraceDirection direction, usb::Status status,
                            std::span<const uint8_t> bytes);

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

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  const std::chrono::steady_clock::time_point start_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::mutex writeMutex_;
};

}  // namespace mkii
