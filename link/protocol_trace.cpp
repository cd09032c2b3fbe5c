// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/protocol_trace.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/environment.h"
#include "platform/utf8_path.h"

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
    : start_(std::chrono::steady_clock::now()), file_(OpenUtf8File(path, "a")) {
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
  Append(FormatTraceLine(std::chrono::steady_clock::now() - start_, direction, status, bytes));
}

void ProtocolTrace::Note(std::string_view text) {
  if (file_) Append(std::string(kTraceNotePrefix) + std::string(text));
}

void ProtocolTrace::Append(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(writeMutex_);
  std::fwrite(line.data(), 1, line.size(), file_.get());
  std::fflush(file_.get());
}

std::optional<TraceTransfer> ParseTraceLine(std::string_view line) {
  if (line.starts_with(kTraceNotePrefix)) return std::nullopt;
  std::istringstream fields{std::string(line)};
  std::string time;
  std::string direction;
  std::string status;
  size_t count = 0;
  std::string hex;
  if (!(fields >> time >> direction >> status >> count) || direction.size() != 1) return std::nullopt;
  fields >> hex;
  TraceTransfer transfer;
  switch (direction[0]) {
    case '>':
      transfer.direction = TraceDirection::Write;
      break;
    case '<':
      transfer.direction = TraceDirection::Read;
      break;
    case 'x':
      transfer.direction = TraceDirection::Dropped;
      break;
    default:
      return std::nullopt;
  }
  const char* statusEnd = status.data() + status.size();
  if (!status.starts_with("0x") ||
      std::from_chars(status.data() + 2, statusEnd, transfer.status, 16).ptr != statusEnd) {
    return std::nullopt;
  }
  if (hex.size() != 2 * count) return std::nullopt;
  transfer.bytes.resize(count);
  for (size_t i = 0; i < count; ++i) {
    if (std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, transfer.bytes[i], 16).ptr !=
        hex.data() + 2 * i + 2) {
      return std::nullopt;
    }
  }
  return transfer;
}

}  // namespace mkii
