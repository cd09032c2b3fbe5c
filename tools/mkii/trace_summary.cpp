// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/trace_summary.h"

#include <map>
#include <sstream>

#include "programming/text.h"

namespace mkii::cli {
namespace {

// Where a written frame's command byte is: after 0x1B, the sequence number, the size and 0x0E.
constexpr size_t kCommandHexOffset = 16;

std::string CommandName(int code) {
  static const std::map<int, const char*> kNames = {{0x00, "sign off"},
                                                    {0x01, "sign on"},
                                                    {0x02, "set parameter"},
                                                    {0x03, "get parameter"},
                                                    {0x04, "write memory"},
                                                    {0x05, "read memory"},
                                                    {0x0C, "device descriptor"},
                                                    {0x13, "chip erase"},
                                                    {0x14, "enter programming mode"},
                                                    {0x15, "leave programming mode"}};
  const auto found = kNames.find(code);
  return found != kNames.end() ? found->second : Format("command 0x%02X", code);
}

}  // namespace

std::string SummariseTrace(std::istream& trace) {
  std::map<int, unsigned> commands;
  unsigned transfers = 0;
  unsigned long long sent = 0;
  unsigned long long received = 0;
  double seconds = 0;
  for (std::string line; std::getline(trace, line);) {
    std::istringstream fields(line);
    char direction = 0;
    std::string status;
    unsigned long long count = 0;
    std::string bytes;
    if (!(fields >> seconds >> direction >> status >> count)) continue;
    fields >> bytes;
    ++transfers;
    if (direction == '<') {
      received += count;
      continue;
    }
    sent += count;
    if (bytes.size() >= kCommandHexOffset + 2) ++commands[std::stoi(bytes.substr(kCommandHexOffset, 2), nullptr, 16)];
  }
  std::string kinds;
  unsigned total = 0;
  for (const auto& [code, count] : commands) {
    kinds += (kinds.empty() ? "" : ", ") + CommandName(code) + " " + std::to_string(count);
    total += count;
  }
  return Format("trace: %u transfers in %.3f s, %u commands (%s), %llu bytes sent, %llu received", transfers, seconds,
                total, kinds.c_str(), sent, received);
}

}  // namespace mkii::cli
