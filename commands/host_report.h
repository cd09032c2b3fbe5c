// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Text lines for the debugger user, sent to the host's window.

#include <cstdint>

namespace mkii {

// The host's report target, kept from GetYGR; window 0 drops every line.
struct HostReportTarget {
  uint32_t window = 0;
  uint32_t messageId = 0;
  uint32_t param = 0;
};

void SetHostReportTarget(const HostReportTarget& target);
HostReportTarget GetHostReportTarget();

inline constexpr int kReportLineSize = 2048;

// Formats one line (cut at 2047 bytes) and sends it synchronously; returns the window's
// answer, or 0 when nothing was sent.
intptr_t ReportToHost(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace mkii
