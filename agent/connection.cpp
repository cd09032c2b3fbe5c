// SPDX-License-Identifier: GPL-3.0-or-later
// Connect and Disconnect: bring the emulator up for debugging the host's target, and
// release the link and the per-connection state again.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/callbacks.h"
#include "agent/connect_steps.h"
#include "agent/run_state.h"
#include "commands/device_descriptor.h"
#include "commands/emulator_mode.h"
#include "commands/exchange.h"
#include "commands/execution.h"
#include "commands/host_report.h"
#include "commands/memory.h"
#include "commands/parameters.h"
#include "commands/programming_mode.h"
#include "devices/board_clock.h"
#include "devices/device_profiles.h"
#include "devices/jtag_clock.h"
#include "link/emulator_device.h"

namespace mkii {
namespace {

inline constexpr uint8_t kLowFuseAddress = 0;
inline constexpr uint8_t kHighFuseAddress = 1;

// The high fuse with OCDEN and JTAGEN programmed (0) where the part keeps them (the ATmega406
// in bits 1 and 0), else in bits 7 and 6 as most parts do; the user's other fuse bits stay.
uint8_t WithDebugFuses(uint8_t highFuse, const DeviceProfile* part) {
  uint8_t debugBits = 0xC0;
  if (part != nullptr) {
    debugBits = 0;
    for (const std::string_view name : {"OCDEN", "JTAGEN"}) {
      const FuseFieldInfo* field = FindFuseField(*part, name);
      if (field != nullptr && field->byte == kHighFuseAddress) debugBits |= field->mask;
    }
  }
  return static_cast<uint8_t>(highFuse & ~debugBits);
}

AgentStatus SetByte(uint8_t id, uint8_t value) { return SetParameter(id, std::span(&value, 1)); }

AgentStatus SetZeroWord(uint8_t id) {
  const std::array<uint8_t, 4> zero{};
  return SetParameter(id, zero);
}

AgentStatus GetJtagId(uint32_t& id) {
  std::array<uint8_t, 4> value{};
  uint32_t length = 0;
  const AgentStatus status = GetParameter(kParamJtagId, value, &length);
  if (length != value.size()) value = {};  // a short answer names no part
  id = static_cast<uint32_t>(value[0] | value[1] << 8 | value[2] << 16) | static_cast<uint32_t>(value[3]) << 24;
  return status;
}

// The host's own choice of debug clock, when it made one.
std::optional<uint8_t> ChosenDebugClockSetting() {
  const char* text = std::getenv(kDebugClockEnvironmentVariable);
  if (text == nullptr || *text == '\0') return std::nullopt;
  uint32_t kHz = 0;
  const auto [end, error] = std::from_chars(text, text + std::strlen(text), kHz);
  if (error != std::errc() || *end != '\0' || kHz == 0) {
    ReportToHost("%s=%s is not a clock in kHz; the debug clock follows the part\r\n", kDebugClockEnvironmentVariable,
                 text);
    return std::nullopt;
  }
  return JtagClockSettingAtMost(static_cast<uint32_t>(std::min<uint64_t>(uint64_t{kHz} * 1000, UINT32_MAX)));
}

// The board's clock as the host named it, for a part whose fuses select a clock from the board.
std::optional<uint32_t> NamedBoardClockHz() {
  const char* text = std::getenv(kTargetClockEnvironmentVariable);
  if (text == nullptr || *text == '\0') return std::nullopt;
  const auto board = ParseBoardClock(text);
  if (!board) {
    ReportToHost("%s=%s is not a clock (say 16MHz or 8000kHz); the debug clock follows the part\r\n",
                 kTargetClockEnvironmentVariable, text);
    return std::nullopt;
  }
  return board->hz;  // a crystal of no stated frequency gives the debug clock nothing to follow
}

// The debug clock for the part: below a quarter of the clock its fuses give it (or the host
// names for a clock from the board), never faster than the usual setting; the usual one where
// the part or its clock is unknown. A host's own choice wins.
uint8_t DebugClockSetting(const DeviceProfile* part, uint8_t lowFuse) {
  if (const auto chosen = ChosenDebugClockSetting()) return *chosen;
  if (part == nullptr) return kDefaultDebugJtagClockSetting;
  const auto own = TargetClockHz(*part, lowFuse);
  if (const auto hz = own ? own : NamedBoardClockHz()) {
    return std::max(DebugJtagClockSetting(*hz), kDefaultDebugJtagClockSetting);
  }
  return kDefaultDebugJtagClockSetting;
}

template <size_t N>
AgentStatus GetUnused(uint8_t id) {
  std::array<uint8_t, N> value{};
  uint32_t length = 0;
  return GetParameter(id, value, &length);
}

AgentStatus AccessFuseOrLock(uint32_t type, uint32_t address, uint8_t& byte, bool write) {
  MemoryRequest request{type, address, &byte, 1, nullptr};
  return write ? WriteMemoryBlock(request) : ReadMemoryBlock(request);
}

AgentStatus ConnectSteps(const uint8_t* block) {
  StepSequence steps;
  steps.IfOk([] { return SignOn(); });
  steps.IfOk([] { return EnterEmulatorMode(EmulatorMode::Jtag); });
  steps.IfOk([] { return GetUnused<2>(kParamTargetVoltage); });
  steps.IfOk([] { return SetZeroWord(kParamDaisyChain); });
  uint32_t jtagId = 0;
  steps.IfOk([&] { return GetJtagId(jtagId); });
  const DeviceProfile* part = FindDeviceByJtagId(jtagId);  // nullptr: a part the table does not know
  steps.IfOk([] { return EnterProgrammingMode(); });
  const bool programming = steps.status() == kStatusOk;
  SetTargetRunState(kTargetProgramming);

  uint8_t byte = 0;
  steps.IfOk([&] { return AccessFuseOrLock(kMemoryLockBits, 0, byte, false); });
  // Low and high fuse in one read: the low one gives the clock the debug session must suit.
  std::array<uint8_t, 2> fuses{};
  steps.IfOk([&] { return ReadMemoryBlock({kMemoryFuses, kLowFuseAddress, fuses.data(), 2, nullptr}); });
  steps.IfOk([&] {
    byte = WithDebugFuses(fuses[1], part);
    return AccessFuseOrLock(kMemoryFuses, kHighFuseAddress, byte, true);
  });
  steps.IfOk([] { return LeaveProgrammingMode(); });
  // A fuse step that failed would leave the emulator in programming mode, where it refuses
  // the next Connect's emulator mode for good: leave it (the first failure stays the result).
  if (steps.status() != kStatusOk && programming) LeaveProgrammingMode();
  steps.IfOk([] { return SetByte(kParamTimersRunning, 0); });
  steps.IfOk([&] { return SetByte(kParamJtagClock, DebugClockSetting(part, fuses[0])); });
  steps.IfOk([] { return SetByte(kParamConnectOption, 0); });

  // A host that hands over no block gets a failed descriptor step, never a crash.
  KeepDeviceDescriptor(block);
  steps.IfOk([block] { return SendDeviceDescriptor(block); });
  steps.IfOk([] { return SetZeroWord(kParamProgramEntryPoint); });

  CreateRunStopEvent();
  FreeAllBreakSlots();
  return steps.status();
}

inline constexpr uint8_t kMcuRunning = 1;
inline constexpr uint8_t kMcuProgramming = 2;

// stopped: there was a target to stop, and it stopped.
AgentStatus StopAnyLostTarget(bool& stopped) {
  stopped = false;
  std::array<uint8_t, 1> state{};
  uint32_t length = 0;
  AgentStatus status = GetParameter(kParamMcuState, state, &length);
  if (status != kStatusOk || length != 1) return status;
  if (state[0] == kMcuProgramming) {
    status = LeaveProgrammingMode();
  } else if (state[0] == kMcuRunning) {
    status = StopTarget(GetStopMode());
  } else {
    return kStatusOk;
  }
  stopped = status == kStatusOk;
  return status;
}

// The emulator mode is asked for again only once a lost target was stopped.
bool StoppedLostTarget() {
  bool stopped = false;
  StopAnyLostTarget(stopped);
  return stopped;
}

}  // namespace

AgentStatus StopLostTarget() {
  bool stopped = false;
  return StopAnyLostTarget(stopped);
}

AgentStatus EnterEmulatorMode(EmulatorMode mode) { return SetEmulatorMode(mode, StoppedLostTarget); }

void KeepDeviceDescriptor(const uint8_t* block) {
  if (block)
    StoreDeviceDescriptor(std::span<const uint8_t, kDeviceDescriptorBlockSize>(block, kDeviceDescriptorBlockSize));
}

AgentStatus SendDeviceDescriptor(const uint8_t* block) {
  return block ? SetDeviceDescriptor(GetStoredDeviceDescriptor()) : kStatusFailed;
}

AgentStatus ConnectGuarded(AgentStatus (*steps)(const uint8_t* block), const uint8_t* block) {
  try {
    if (!GetEmulatorDevice()) return kStatusNoDevice;
    return steps(block);
  } catch (...) {
    ReportToHost("Unknown Error");
    return kStatusConnectException;
  }
}

AgentStatus Connect(const uint8_t* deviceDescriptorBlock) {
  return ConnectGuarded(ConnectSteps, deviceDescriptorBlock);
}

AgentStatus Disconnect() {
  try {
    if (!GetEmulatorDevice()) return kStatusNoDevice;
    const AgentStatus status = SignOff();
    ReleaseEmulatorDevice();
    DestroyFlashPageCache();
    CloseRunStopEvent();
    ClearUnnumberedBreaks();
    return status;
  } catch (...) {
    ReportToHost("Unknown Error");
    return kStatusFailed;
  }
}

}  // namespace mkii
