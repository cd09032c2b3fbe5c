// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/emulator/emulator_options.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "devices/jtag_clock.h"
#include "platform/environment.h"
#include "platform/utf8_path.h"

namespace mkii::sim {
namespace {

constexpr std::pair<std::string_view, ClockSource> kBoardClockNames[] = {
    {"crystal", ClockSource::Crystal},
    {"low-frequency-crystal", ClockSource::LowFrequencyCrystal},
    {"external-clock", ClockSource::ExternalClock},
    {"external-rc", ClockSource::ExternalRc},
};

// The value of a variable that is set and not empty.
std::optional<std::string> Variable(const char* name) {
  std::optional<std::string> value = EnvironmentValue(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

void ReportFromSimulator(const std::string& line) {
  std::cerr << MessagePrefix("mkii-sim") << ": " << line << std::endl;
}

std::optional<uint8_t> ParseBoardClocks(std::string_view text) {
  uint8_t clocks = 0;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find(',', start), text.size());
    const std::string_view name = text.substr(start, end - start);
    start = end + 1;
    if (name == "internal") continue;
    const auto* found = std::ranges::find(kBoardClockNames, name, &std::pair<std::string_view, ClockSource>::first);
    if (found == std::end(kBoardClockNames)) return std::nullopt;
    clocks |= BoardClockBit(found->second);
  }
  return clocks;
}

std::array<uint8_t, 6> ParseSerialNumber(const std::string& text) {
  std::array<uint8_t, 6> bytes{};
  const auto hexDigit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  const bool wellFormed = text.size() == 12 && std::ranges::all_of(text, [&](char c) { return hexDigit(c) >= 0; });
  if (!wellFormed) throw std::invalid_argument("serial number must be 12 hex digits: \"" + text + "\"");
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(hexDigit(text[2 * i]) * 16 + hexDigit(text[2 * i + 1]));
  }
  return bytes;
}

EmulatorOptions OptionsFromEnvironment() {
  EmulatorOptions options;
  if (const auto name = Variable(kDeviceEnvironmentVariable)) {
    options.profile = FindDeviceProfile(*name);
    if (options.profile == nullptr) {
      ReportFromSimulator("unknown device \"" + std::string(*name) + "\" in " + kDeviceEnvironmentVariable +
                          "; using " + std::string(DefaultDeviceProfile().name) + " (known: " + KnownDeviceNames() +
                          ")");
    }
  }
  if (const auto path = Variable(kStateEnvironmentVariable)) options.statePath = Utf8Path(*path);
  if (const auto timing = Variable(kTimingEnvironmentVariable)) {
    options.realisticTiming = *timing == "realistic";
    if (*timing != "realistic" && *timing != "off") {
      ReportFromSimulator(std::string(kTimingEnvironmentVariable) + "=" + std::string(*timing) +
                          " is not a timing (use \"realistic\" or \"off\"); off");
    }
  }
  if (const auto board = Variable(kBoardEnvironmentVariable)) {
    options.boardClocks = ParseBoardClocks(*board);
    if (!options.boardClocks) {
      ReportFromSimulator(std::string(kBoardEnvironmentVariable) + "=" + std::string(*board) +
                          " names an unknown clock (known: internal, crystal, low-frequency-crystal, external-clock, "
                          "external-rc); the board keeps its setting");
    }
  }
  if (const auto clock = Variable(kBoardClockEnvironmentVariable)) {
    options.boardClockHz = ParseFrequencyHz(*clock);
    if (!options.boardClockHz) {
      ReportFromSimulator(std::string(kBoardClockEnvironmentVariable) + "=" + std::string(*clock) +
                          " is not a frequency with its unit (say 16MHz or 8000kHz); the board's clock is 8 MHz");
    }
  }
  if (const char* core = std::getenv(kCoreEnvironmentVariable); core != nullptr && std::string_view(core) == "off") {
    options.target = TargetKind::MemoryOnly;
  }
  if (const char* faults = std::getenv(kFaultsEnvironmentVariable); faults != nullptr) {
    FaultRuleList list = ParseFaultRules(faults);
    for (const std::string& entry : list.rejected) {
      ReportFromSimulator(std::string(kFaultsEnvironmentVariable) + ": \"" + entry +
                          "\" is not a fault (reply:CMD=CODE, unplug:CMD, replug:CMD, failwrite:CMD, drop:CMD or "
                          "powercycle:CMD, each with an optional @SKIP); ignored");
    }
    options.faultRules = std::move(list.rules);
  }
  return options;
}

}  // namespace mkii::sim
