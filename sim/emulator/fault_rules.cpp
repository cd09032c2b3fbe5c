// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/emulator/fault_rules.h"

#include <algorithm>
#include <charconv>

namespace mkii::sim {
namespace {

std::optional<uint8_t> ParseHexByte(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 0xFF) return std::nullopt;
  return static_cast<uint8_t>(value);
}

std::optional<int> ParseCount(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<FaultRule> ParseFaultRule(std::string_view entry) {
  const size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view kind = entry.substr(0, colon);
  std::string_view rest = entry.substr(colon + 1);
  int skip = 0;
  if (const size_t at = rest.find('@'); at != std::string_view::npos) {
    const std::optional<int> count = ParseCount(rest.substr(at + 1));
    if (!count) return std::nullopt;
    skip = *count;
    rest = rest.substr(0, at);
  }
  const size_t equals = rest.find('=');
  const std::optional<uint8_t> command = ParseHexByte(rest.substr(0, equals));
  if (!command) return std::nullopt;
  std::optional<FaultRule> rule;
  if (kind == "reply") {
    const std::optional<uint8_t> code =
        equals == std::string_view::npos ? std::nullopt : ParseHexByte(rest.substr(equals + 1));
    if (code) rule = FaultRule::RespondWith(*code);
  } else if (equals == std::string_view::npos) {
    if (kind == "unplug") rule = FaultRule::Unplug();
    if (kind == "replug") rule = FaultRule::UnplugAndReplug();
    if (kind == "failwrite") rule = FaultRule::FailWrite();
    if (kind == "drop") rule = FaultRule::DropReply();
    if (kind == "powercycle") rule = FaultRule::PowerCycle();
  }
  if (rule) rule->OnCommand(*command).After(skip);
  return rule;
}

FaultRuleList ParseFaultRules(std::string_view text) {
  FaultRuleList list;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find(',', start), text.size());
    const std::string_view entry = text.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (std::optional<FaultRule> rule = ParseFaultRule(entry)) {
      list.rules.push_back(std::move(*rule));
    } else {
      list.rejected.emplace_back(entry);
    }
  }
  return list;
}

}  // namespace mkii::sim
