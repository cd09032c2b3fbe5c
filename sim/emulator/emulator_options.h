// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// How a simulated emulator is set up: its part, serial number, state file, timing, board
// and target, from code or from the environment of a process that runs one.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device_profiles.h"
#include "sim/emulator/fault_rules.h"

namespace mkii::sim {

// Environment: the profile of the bench's default emulator, its state file, and "off" to
// keep its target memory-only.
inline constexpr char kDeviceEnvironmentVariable[] = "MKII_SIM_DEVICE";
inline constexpr char kStateEnvironmentVariable[] = "MKII_SIM_STATE";
inline constexpr char kCoreEnvironmentVariable[] = "MKII_SIM_CORE";

// Which target model runs behind the emulator.
enum class TargetKind {
  Automatic,  // simavr's CPU core where the part has one, else memory only
  MemoryOnly,
};

// "realistic": replies take the part's programming times, the USB round trip and the JTAG
// shift time; unset or "off": at once.
inline constexpr char kTimingEnvironmentVariable[] = "MKII_SIM_TIMING";

// The clock sources of the simulated board besides the part's own oscillators, e.g.
// "crystal" or "crystal,external-clock" (names below; "internal": none, the factory board).
inline constexpr char kBoardEnvironmentVariable[] = "MKII_SIM_BOARD";

// The frequency of the board's crystal, external clock or RC, as ParseFrequencyHz reads it
// ("16MHz"); without it 8 MHz. For this run only: the state file does not keep it.
inline constexpr char kBoardClockEnvironmentVariable[] = "MKII_SIM_BOARD_CLOCK";

inline constexpr char kDefaultSerialNumber[] = "070000000001";

// One bit per clock source a board may have.
constexpr uint8_t BoardClockBit(ClockSource source) {
  return static_cast<uint8_t>(1u << static_cast<unsigned>(source));
}
// "crystal", "low-frequency-crystal", "external-clock", "external-rc", "internal",
// separated by commas; none when a name is unknown.
std::optional<uint8_t> ParseBoardClocks(std::string_view text);

struct EmulatorOptions {
  const DeviceProfile* profile = nullptr;           // none: the default part; must outlive the emulator
  std::string serialNumber = kDefaultSerialNumber;  // 12 hex digits: the 6 serial number bytes
  std::filesystem::path statePath;                  // empty: memories live in RAM only
  bool realisticTiming = false;
  std::optional<uint8_t> boardClocks;    // none: as the state file says, else the part's own only
  std::optional<uint32_t> boardClockHz;  // the board's clock: none for 8 MHz
  TargetKind target = TargetKind::Automatic;
  std::vector<FaultRule> faultRules;  // installed when the emulator is made
};

// The 6 bytes of a serial number of 12 hex digits; throws std::invalid_argument otherwise.
std::array<uint8_t, 6> ParseSerialNumber(const std::string& text);

// Options from MKII_SIM_DEVICE, MKII_SIM_STATE, MKII_SIM_TIMING, MKII_SIM_BOARD,
// MKII_SIM_CORE and MKII_SIM_FAULTS; an unknown device name, timing or board is reported on
// stderr and the default used, an unknown fault entry reported and ignored.
EmulatorOptions OptionsFromEnvironment();

// One line on stderr from the simulator.
void ReportFromSimulator(const std::string& line);

}  // namespace mkii::sim
