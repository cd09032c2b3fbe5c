// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/protocol_trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/environment.h"

namespace mkii {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHex(std::string& line, std::span<const uint8_t> bytes) {
  for (uint8_t byte : bytes) {
    line.push_back(kHexDigits[byte >> 4]);
    line.push_back(kHexDigits[byte & 0x0F]);
  }
}

}  // namespace

std::string FormatTraceLine(std::chrono::nanoseconds sinceStart, TraceDirection direction, usb::Status status,
                            std::span<const uint8_t> bytes) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceStart).count();
  char head[80];
  std::snprintf(head, sizeof head, "%lld.%06lld %c 0x%08X %zu", static_cast<long long>(micros / 1000000),
                static_cast<long long>(micros % 1000000), static_cast<char>(direction), static_cast<unsigned>(status),
                bytes.size());
  std::string line(head);
  if (!bytes.empty()) {
    line.reserve(line.size() + 1 + 2 * bytes.size());
    line.push_back(' ');
    AppendHex(line, bytes);
  }
  return line;
}

ProtocolTrace::ProtocolTrace(const std::string& path)
    : start_(std::chrono::steady_clock::now()), file_(std::fopen(path.c_str(), "a")) {
  if (!file_) {
    std::fprintf(stderr, "mkii: cannot open the protocol trace file \"%s\" (%s); tracing is off\n", path.c_str(),
                 std::strerror(errno));
  }
}

std::unique_ptr<ProtocolTrace> ProtocolTrace::FromEnvironment() {
  const std::string path = EnvironmentValue(kTraceEnvironmentVariable).value_or("");
  if (path.empty()) return nullptr;
  return std::make_unique<ProtocolTrace>(path);
}

void ProtocolTrace::Record(TraceDirection direction, usb::Status status, std::span<const uint8_t> bytes) {
  if (!file_) return;
  std::string line = FormatTraceLine(std::chrono::steady_clock::now() - start_, direction, status, bytes);
  line.push_back('\n');
  std::lock_guard lock(writeMutex_);
  std::fwrite(line.data(), 1, line.size(), file_.get());
  std::fflush(file_.get());
}

}  // namespace mkii
