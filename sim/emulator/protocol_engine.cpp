// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/emulator/protocol_engine.h"

#include <algorithm>

#include "devices/fuse_bits.h"
#include "devices/jtag_clock.h"
#include "sim/emulator/emulator_options.h"
#include "sim/emulator/protocol_codes.h"

namespace mkii::sim {
namespace {

using std::chrono::microseconds;

constexpr char kDeviceIdText[] = "JTAGICE mkII";
constexpr uint8_t kProtocolVersion = 0x01;
constexpr uint8_t kBootLoaderVersion = 0xFF;
// A real unit's sign-on (public traces): firmware 7.39 on both processors, hardware 0 for
// the master and 1 for the slave.
constexpr uint8_t kFirmwareMinor = 39;
constexpr uint8_t kFirmwareMajor = 7;
constexpr uint8_t kMasterHardware = 0;
constexpr uint8_t kSlaveHardware = 1;

uint32_t LittleEndian32(std::span<const uint8_t> bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void AppendLittleEndian(std::vector<uint8_t>& out, uint32_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

EngineOutput Ok() { return Reply(kRspOk); }
EngineOutput Failed(uint8_t code) { return Reply(code); }

bool IsDebugMemory(uint8_t type) { return type == kMemSram || type == kMemEeprom || type == kMemSpm; }
bool IsProgrammingMemory(uint8_t type) { return type >= kMemFlashPage && type <= kMemOsccal; }
bool IsPageMemory(uint8_t type) { return type == kMemFlashPage || type == kMemEepromPage; }

std::optional<TargetMemory> TargetMemoryOf(uint8_t type) {
  switch (type) {
    case kMemSram:
      return TargetMemory::Data;
    case kMemEeprom:
    case kMemEepromPage:
      return TargetMemory::Eeprom;
    case kMemSpm:
    case kMemFlashPage:
      return TargetMemory::Flash;
    case kMemFuseBits:
      return TargetMemory::Fuses;
    case kMemLockBits:
      return TargetMemory::Lock;
    case kMemSignature:
      return TargetMemory::Signature;
    case kMemOsccal:
      return TargetMemory::Osccal;
    default:
      return std::nullopt;
  }
}

// One-byte and multi-byte settable parameters share this check: exact width.
bool HasWidth(std::span<const uint8_t> value, size_t width) { return value.size() == width; }

// Run control, breakpoints, the data space and page access work from the part's layout,
// which only a device descriptor gives the emulator.
bool NeedsLayout(uint8_t code, std::span<const uint8_t> args) {
  switch (code) {
    case kCmndWritePc:
    case kCmndReadPc:
    case kCmndGo:
    case kCmndSingleStep:
    case kCmndForcedStop:
    case kCmndReset:
    case kCmndRunToAddress:
    case kCmndSetBreak:
    case kCmndClearBreak:
      return true;
    case kCmndReadMemory:
    case kCmndWriteMemory:
      return !args.empty() && (IsDebugMemory(args[0]) || IsPageMemory(args[0]));
    default:
      return false;
  }
}

}  // namespace

ProtocolEngine::ProtocolEngine(TargetModel& target, const std::array<uint8_t, 6>& serialBytes)
    : target_(target),
      profile_(target.Profile()),
      serialBytes_(serialBytes),
      isp_(target, target.Profile()),
      debugWire_(target) {}

EngineOutput ProtocolEngine::Handle(std::span<const uint8_t> body, Clock::time_point now) {
  if (body.empty()) return Failed(kRspFailed);
  NoticeSupply();
  EngineOutput out = Dispatch(body[0], body.subspan(1), now);
  out.busy = realisticTiming_ ? out.busy + ExchangeTime(body, out.reply) : microseconds{0};
  return out;
}

// The USB round trip of every exchange, and for memory commands the JTAG shift of their
// data at the clock the host set (8 TCK a byte through the page load and read
// instructions, plus one instruction's worth of overhead).
std::chrono::microseconds ProtocolEngine::ExchangeTime(std::span<const uint8_t> command,
                                                       std::span<const uint8_t> reply) const {
  microseconds time = kUsbRoundTrip;
  const bool read = command[0] == kCmndReadMemory && !reply.empty() && reply[0] == kRspMemory;
  const bool written = command[0] == kCmndWriteMemory && command.size() > 10 && !reply.empty() && reply[0] == kRspOk;
  const uint64_t bytes = (read || written) ? (read ? reply.size() - 1 : command.size() - 10) : 0;
  if (emulatorMode_ == kModeDebugWire && !reply.empty() && reply[0] != kRspIllegalEmulatorMode) {
    // Every debugWIRE exchange crosses the one wire.
    return time + DebugWireEngine::ExchangeTime(bytes, TargetClock());
  }
  if (read || written) {
    const uint64_t cycles = 8 * bytes + kJtagInstructionCycles;
    time += microseconds{cycles * 1000000 / JtagClockHz()};
  }
  return time;
}

uint64_t ProtocolEngine::JtagClockHz() const { return mkii::JtagClockHz(jtagClock_); }

EngineOutput ProtocolEngine::Dispatch(uint8_t code, std::span<const uint8_t> args, Clock::time_point now) {
  if (NeedsLayout(code, args) && !descriptor_) {
    const bool debugMode = emulatorMode_ == kModeJtag || emulatorMode_ == kModeDebugWire;
    return Failed(debugMode ? kRspFailed : kRspIllegalEmulatorMode);
  }
  switch (code) {
    case kCmndSignOff:
      return SignOff();
    case kCmndSignOn:
      return SignOn();
    case kCmndSetParameter:
      return SetParameter(args);
    case kCmndGetParameter:
      return GetParameter(args);
    case kCmndWriteMemory:
      return WriteMemory(args);
    case kCmndReadMemory:
      return ReadMemory(args);
    case kCmndWritePc:
      return WriteProgramCounter(args);
    case kCmndReadPc:
      return ReadProgramCounter(args);
    case kCmndGo:
      return Go(args);
    case kCmndSingleStep:
      return SingleStep(args);
    case kCmndForcedStop:
      return ForcedStop(args);
    case kCmndReset:
      return Reset(args, now);
    case kCmndSetDeviceDescriptor:
      return SetDeviceDescriptor(args);
    case kCmndSetBreak:
      return SetBreakpoint(args);
    case kCmndChipErase:
      return ChipErase(args);
    case kCmndEnterProgMode:
      return EnterProgrammingMode(args);
    case kCmndLeaveProgMode:
      return LeaveProgrammingMode(args);
    case kCmndClearBreak:
      return ClearBreakpoint(args);
    case kCmndRunToAddress:
      return RunToAddress(args, now);
    case kCmndIspPacket:
      return IspPacket(args);
    case kCmndGetSync:
    case kCmndRestoreTarget:
      return DebugWireCommand(code, args);
    default:
      return Failed(kRspIllegalCommand);
  }
}

// --- State checks -----------------------------------------------------------------------

uint8_t ProtocolEngine::McuState() const {
  if (programming_ || isp_.Programming()) return kMcuProgramming;
  return target_.GetRunState() == RunState::Running ? kMcuRunning : kMcuStopped;
}

// The order is the emulator's: interface first, then the target's presence, then its state.
std::optional<uint8_t> ProtocolEngine::CheckAccess(Need need) const {
  const bool programmingInterface = emulatorMode_ == kModeJtag || emulatorMode_ == kModeSpi;
  // debugWIRE debugs (memories, run control, breakpoints) but does not program.
  const bool debugInterface = emulatorMode_ == kModeJtag || emulatorMode_ == kModeDebugWire;
  if (need == Need::Programming ? !programmingInterface : !debugInterface) return kRspIllegalEmulatorMode;
  if (target_.TargetVoltageMv() < kMinimumTargetVoltageMv) return kRspNoTargetPower;
  if (emulatorMode_ == kModeDebugWire) {
    if (!debugWire_.Answers(DebugWireConditionsNow())) return kRspDebugWireSyncFailed;
  } else {
    if (lockedOut_) return kRspIllegalJtagId;
    // ISP reaches parts that have no JTAG ID to answer.
    const uint32_t id = target_.JtagId();
    if (emulatorMode_ == kModeJtag && (id == 0 || id == 0xFFFFFFFF)) return kRspIllegalJtagId;
    // The OCD samples TCK with the target's clock: above a quarter of it, the debugger's
    // shifts lose bits and every debug exchange fails.
    if (emulatorMode_ == kModeJtag && need != Need::Programming && !DebugClockReliable()) return kRspFailed;
  }
  switch (need) {
    case Need::Programming:
      if (!programming_) return kRspIllegalMcuState;
      break;
    case Need::StoppedInDebug:
      if (programming_ || target_.GetRunState() == RunState::Running) return kRspIllegalMcuState;
      break;
    case Need::DebugAnyRunState:
      if (programming_) return kRspIllegalMcuState;
      break;
  }
  return std::nullopt;
}

// --- Sign-on and parameters -------------------------------------------------------------

EngineOutput ProtocolEngine::SignOn() {
  signedOn_ = true;
  ClearBreakpoints();  // a new debug session starts without the last one's breakpoints
  std::vector<uint8_t> body = {kRspSignOn,      kProtocolVersion,   kBootLoaderVersion, kFirmwareMinor, kFirmwareMajor,
                               kMasterHardware, kBootLoaderVersion, kFirmwareMinor,     kFirmwareMajor, kSlaveHardware};
  body.insert(body.end(), serialBytes_.begin(), serialBytes_.end());
  body.insert(body.end(), std::begin(kDeviceIdText), std::end(kDeviceIdText));  // with its terminating zero
  return {std::move(body), std::nullopt, microseconds{0}, false};
}

EngineOutput ProtocolEngine::SignOff() {
  if (programming_) EndProgramming();
  ClearBreakpoints();
  signedOn_ = false;
  EngineOutput out = Ok();
  out.sessionEnded = true;
  return out;
}

std::optional<std::vector<uint8_t>> ProtocolEngine::ParameterValue(uint8_t id) const {
  std::vector<uint8_t> value;
  switch (id) {
    case kParHwVersion:
      return std::vector<uint8_t>{kMasterHardware, kSlaveHardware};
    case kParFwVersion:
      return std::vector<uint8_t>{kFirmwareMinor, kFirmwareMajor, kFirmwareMinor, kFirmwareMajor};
    case kParEmulatorMode:
      return std::vector<uint8_t>{emulatorMode_};
    case kParTargetVoltage:
      AppendLittleEndian(value, target_.TargetVoltageMv(), 2);
      return value;
    case kParJtagClock:
      return std::vector<uint8_t>{jtagClock_};
    case kParBreakCause:
      return std::vector<uint8_t>{lastBreakCause_};
    case kParTimersRunning:
      return std::vector<uint8_t>{timersRunning_};
    case kParBreakOnChangeOfFlow:
      return std::vector<uint8_t>{breakOnChangeOfFlow_};
    case kParJtagId:
      AppendLittleEndian(value, target_.JtagId(), 4);
      return value;
    case kParMcuState:
      return std::vector<uint8_t>{McuState()};
    case kParDaisyChain:
      return std::vector<uint8_t>(daisyChain_.begin(), daisyChain_.end());
    case kParProgramEntryPoint:
      return std::vector<uint8_t>(programEntryPoint_.begin(), programEntryPoint_.end());
    case kParEnableIdrInRunMode:
      return std::vector<uint8_t>{enableIdrInRunMode_};
    case kParResetOption:
      return std::vector<uint8_t>{resetOption_};
    default:
      return std::nullopt;
  }
}

EngineOutput ProtocolEngine::GetParameter(std::span<const uint8_t> args) const {
  if (args.size() != 1) return Failed(kRspFailed);
  const uint8_t id = args[0];
  if (id == kParDaisyChain && emulatorMode_ != kModeJtag) return Failed(kRspIllegalEmulatorMode);
  if (id == kParJtagId) {
    // The ID is read from the target through JTAG.
    if (emulatorMode_ != kModeJtag) return Failed(kRspIllegalEmulatorMode);
    if (target_.TargetVoltageMv() < kMinimumTargetVoltageMv) return Failed(kRspNoTargetPower);
    if (lockedOut_) return Failed(kRspIllegalJtagId);
  }
  auto value = ParameterValue(id);
  if (!value) return Failed(kRspIllegalParameter);
  std::vector<uint8_t> body = {kRspParameter};
  body.insert(body.end(), value->begin(), value->end());
  return {std::move(body), std::nullopt, microseconds{0}, false};
}

EngineOutput ProtocolEngine::SetParameter(std::span<const uint8_t> args) {
  if (args.empty()) return Failed(kRspFailed);
  const uint8_t id = args[0];
  const auto value = args.subspan(1);
  auto oneByte = [&](uint8_t& field, uint8_t highest) -> EngineOutput {
    if (!HasWidth(value, 1)) return Failed(kRspIllegalValue);
    if (value[0] > highest) return Failed(kRspIllegalValue);
    field = value[0];
    return Ok();
  };
  auto fourBytes = [&](std::array<uint8_t, 4>& field) -> EngineOutput {
    if (!HasWidth(value, 4)) return Failed(kRspIllegalValue);
    std::copy(value.begin(), value.end(), field.begin());
    return Ok();
  };
  switch (id) {
    case kParEmulatorMode: {
      // Without a mode there is no link to the target yet: a replugged emulator cannot know
      // the target runs on, and the mode is what lets the next commands stop it.
      if (emulatorMode_ != kModeUnknown && McuState() != kMcuStopped) return Failed(kRspIllegalMcuState);
      isp_.Reset();
      const bool wasDebugWire = emulatorMode_ == kModeDebugWire;
      EngineOutput out = oneByte(emulatorMode_, kModeSpi);
      if (wasDebugWire && emulatorMode_ != kModeDebugWire) ClearBreakpoints();  // the debugWIRE session ends
      return out;
    }
    case kParJtagClock:
      return oneByte(jtagClock_, 0xFF);
    case kParTimersRunning: {
      EngineOutput out = oneByte(timersRunning_, 1);
      target_.SetTimersRunning(timersRunning_ != 0);
      return out;
    }
    case kParBreakOnChangeOfFlow:
      return oneByte(breakOnChangeOfFlow_, 1);
    case kParDaisyChain:
      if (emulatorMode_ != kModeJtag) return Failed(kRspIllegalEmulatorMode);
      return fourBytes(daisyChain_);
    case kParProgramEntryPoint:
      return fourBytes(programEntryPoint_);
    case kParEnableIdrInRunMode:
      return oneByte(enableIdrInRunMode_, 0xFF);
    case kParResetOption:
      return oneByte(resetOption_, 0xFF);
    default:
      // Unknown ids and the read-only ones (versions, voltage, JTAG ID, break cause, MCU state).
      return Failed(kRspIllegalParameter);
  }
}

// --- Memory -----------------------------------------------------------------------------

uint32_t ProtocolEngine::FlashPageSize() const {
  if (!descriptor_) return profile_.flashPageSize;
  const auto& block = *descriptor_;
  return static_cast<uint32_t>(block[descriptor_offset::kFlashPageSize]) |
         (static_cast<uint32_t>(block[descriptor_offset::kFlashPageSize + 1]) << 8);
}

uint32_t ProtocolEngine::EepromPageSize() const {
  return descriptor_ ? (*descriptor_)[descriptor_offset::kEepromPageSize] : profile_.eepromPageSize;
}

bool ProtocolEngine::ProgrammingLocked() const {
  return LockBlocksProgramming(profile_, target_.ReadByte(TargetMemory::Lock, 0));
}

bool ProtocolEngine::VerificationLocked() const {
  return LockBlocksVerification(profile_, target_.ReadByte(TargetMemory::Lock, 0));
}

std::optional<uint8_t> ProtocolEngine::CheckMemoryRange(uint8_t type, uint32_t address, uint32_t count,
                                                        Access access) const {
  const uint64_t size = target_.Size(*TargetMemoryOf(type));
  if (static_cast<uint64_t>(address) + count > size) return kRspIllegalMemoryRange;
  // EEPROM is read byte by byte over JTAG, so only its writes go by whole pages.
  const bool wholePages = type == kMemFlashPage || (type == kMemEepromPage && access == Access::Write);
  if (wholePages) {
    const uint32_t page = type == kMemFlashPage ? FlashPageSize() : EepromPageSize();
    if (page == 0 || count == 0 || address % page != 0 || count % page != 0) return kRspIllegalMemoryRange;
  }
  return std::nullopt;
}

// debugWIRE reads the device's ID while the target is stopped; the rest of the programming
// memories need ISP.
ProtocolEngine::Need ProtocolEngine::MemoryNeed(uint8_t type) const {
  if (IsDebugMemory(type)) return Need::StoppedInDebug;
  if (type == kMemSignature && emulatorMode_ == kModeDebugWire) return Need::StoppedInDebug;
  return Need::Programming;
}

// The stopped target's data space and EEPROM go as the host's descriptor says (descriptor_view.h).
std::optional<DescriptorView> ProtocolEngine::DebugView() const {
  if (!descriptor_) return std::nullopt;
  return DescriptorView(*descriptor_, profile_, emulatorMode_ == kModeDebugWire, shadowCopies_);
}

std::vector<uint8_t> ProtocolEngine::ReadMemoryBytes(uint8_t type, uint32_t address, uint32_t count) const {
  if (IsPageMemory(type) && VerificationLocked()) return std::vector<uint8_t>(count, 0xFF);
  if (const auto view = DebugView(); view && type == kMemSram) return view->ReadData(target_, address, count);
  if (const auto view = DebugView(); view && type == kMemEeprom && !view->EepromReachable()) {
    return std::vector<uint8_t>(count, 0xFF);
  }
  return target_.Read(*TargetMemoryOf(type), address, count);
}

EngineOutput ProtocolEngine::ReadMemory(std::span<const uint8_t> args) {
  if (args.size() != 9) return Failed(kRspFailed);
  const uint8_t type = args[0];
  const uint32_t count = LittleEndian32(args.subspan(1, 4));
  const uint32_t address = LittleEndian32(args.subspan(5, 4));
  if (!IsDebugMemory(type) && !IsProgrammingMemory(type)) return Failed(kRspIllegalMemoryType);
  if (auto refused = CheckAccess(MemoryNeed(type))) return Failed(*refused);
  if (auto refused = CheckMemoryRange(type, address, count, Access::Read)) return Failed(*refused);
  std::vector<uint8_t> body = {kRspMemory};
  const auto data = ReadMemoryBytes(type, address, count);
  body.insert(body.end(), data.begin(), data.end());
  return {std::move(body), std::nullopt, microseconds{0}, false};
}

std::chrono::microseconds ProtocolEngine::WriteMemoryBytes(uint8_t type, uint32_t address,
                                                           std::span<const uint8_t> data) {
  const TargetMemory memory = *TargetMemoryOf(type);
  const auto& times = profile_.times;
  const auto pages = [&](uint32_t pageSize) {
    return pageSize == 0 ? 0u : (static_cast<uint32_t>(data.size()) + pageSize - 1) / pageSize;
  };
  switch (type) {
    case kMemSram:
      if (auto view = DebugView()) {
        view->WriteData(target_, address, data);
      } else {
        target_.Write(memory, address, data);
      }
      return microseconds{0};
    case kMemFlashPage: {
      if (ProgrammingLocked()) return microseconds{0};
      // Programming without an erase can only clear bits.
      auto merged = target_.Read(memory, address, static_cast<uint32_t>(data.size()));
      for (size_t i = 0; i < merged.size(); ++i) merged[i] &= data[i];
      target_.Write(memory, address, merged);
      dirty_ = true;
      return microseconds{times.flashPageUs} * pages(FlashPageSize());
    }
    case kMemLockBits: {
      const uint8_t merged = static_cast<uint8_t>(target_.ReadByte(memory, 0) & data[0]);
      target_.WriteByte(memory, 0, merged);
      dirty_ = true;
      return microseconds{times.fuseUs};
    }
    case kMemFuseBits: {
      if (ProgrammingLocked()) return microseconds{0};
      // Bits no fuse occupies read as 1 whatever was written (the datasheets' fuse tables
      // show them as "-", 1), so a write of 0 there reads back differently.
      std::vector<uint8_t> stored(data.begin(), data.end());
      for (size_t i = 0; i < stored.size(); ++i) stored[i] |= static_cast<uint8_t>(~UsedFuseBits(address + i));
      target_.Write(memory, address, stored);
      dirty_ = true;
      return microseconds{times.fuseUs} * data.size();
    }
    case kMemEepromPage:
      if (ProgrammingLocked()) return microseconds{0};
      target_.Write(memory, address, data);
      dirty_ = true;
      return microseconds{times.eepromPageUs} * pages(EepromPageSize());
    case kMemEeprom:
      if (const auto view = DebugView(); view && !view->EepromReachable()) return microseconds{0};
      target_.Write(memory, address, data);
      dirty_ = true;
      return microseconds{times.eepromPageUs} * pages(profile_.eepromPageSize);
    default:  // kMemSpm: the emulator erases and rewrites the pages it touches
      target_.Write(memory, address, data);
      dirty_ = true;
      return RewriteFlashPages(address, static_cast<uint32_t>(data.size()));
  }
}

// A page erase and a page write for each page the range touches.
std::chrono::microseconds ProtocolEngine::RewriteFlashPages(uint32_t address, uint32_t length) {
  const uint32_t page = profile_.flashPageSize;
  if (page == 0 || length == 0) return microseconds{0};
  const uint32_t first = address / page;
  const uint32_t last = (address + length - 1) / page;
  for (uint32_t number = first; number <= last; ++number) ++pageRewrites_[number];
  return microseconds{2 * profile_.times.flashPageUs} * (last - first + 1);
}

EngineOutput ProtocolEngine::WriteMemory(std::span<const uint8_t> args) {
  if (args.size() < 9) return Failed(kRspFailed);
  const uint8_t type = args[0];
  const uint32_t count = LittleEndian32(args.subspan(1, 4));
  const uint32_t address = LittleEndian32(args.subspan(5, 4));
  const auto data = args.subspan(9);
  if (data.size() != count) return Failed(kRspFailed);
  if (type == kMemSignature || type == kMemOsccal) return Failed(kRspIllegalMemoryType);  // read-only
  if (!IsDebugMemory(type) && !IsProgrammingMemory(type)) return Failed(kRspIllegalMemoryType);
  if (auto refused = CheckAccess(IsDebugMemory(type) ? Need::StoppedInDebug : Need::Programming)) {
    return Failed(*refused);
  }
  if (auto refused = CheckMemoryRange(type, address, count, Access::Write)) return Failed(*refused);
  EngineOutput out = Ok();
  if (count > 0) out.busy = WriteMemoryBytes(type, address, data);
  return out;
}

// --- Execution control ------------------------------------------------------------------

std::vector<uint8_t> ProtocolEngine::BreakEventBody(uint32_t pc, uint8_t cause) const {
  std::vector<uint8_t> body = {kEvtBreak};
  AppendLittleEndian(body, pc, 4);
  body.push_back(cause);
  return body;
}

void ProtocolEngine::StopTarget(uint32_t pc, uint8_t cause) {
  arrival_.reset();
  target_.Stop();  // before the PC is set, or a running core would move it on
  target_.SetProgramCounter(pc);
  lastBreakCause_ = cause;
}

RunPlan ProtocolEngine::PlanRun(std::optional<uint32_t> runTo) const {
  RunPlan plan{{}, runTo, {}};
  for (const Breakpoint& b : Breakpoints()) {
    if (b.type == kBreakTypeProgram) {
      plan.breakpoints.push_back(b.address);
    } else {
      const WatchMode mode = b.mode == kBreakModeRead    ? WatchMode::Read
                             : b.mode == kBreakModeWrite ? WatchMode::Write
                                                         : WatchMode::Access;
      plan.watches.push_back({b.address, mode});
    }
  }
  return plan;
}

std::vector<uint8_t> ProtocolEngine::StopByItself(uint32_t pc, uint8_t cause) {
  StopTarget(pc, cause);
  return BreakEventBody(pc, cause);
}

EngineOutput ProtocolEngine::WriteProgramCounter(std::span<const uint8_t> args) {
  if (args.size() != 4) return Failed(kRspFailed);
  if (auto refused = CheckAccess(Need::StoppedInDebug)) return Failed(*refused);
  const uint32_t pc = LittleEndian32(args);
  if (pc >= FlashWords()) return Failed(kRspIllegalValue);
  target_.SetProgramCounter(pc);
  return Ok();
}

EngineOutput ProtocolEngine::ReadProgramCounter(std::span<const uint8_t> args) const {
  if (!args.empty()) return Failed(kRspFailed);
  if (auto refused = CheckAccess(Need::StoppedInDebug)) return Failed(*refused);
  std::vector<uint8_t> body = {kRspPc};
  AppendLittleEndian(body, target_.ProgramCounter(), 4);
  return {std::move(body), std::nullopt, microseconds{0}, false};
}

EngineOutput ProtocolEngine::Go(std::span<const uint8_t> args) {
  if (!args.empty()) return Failed(kRspFailed);
  if (auto refused = CheckAccess(Need::StoppedInDebug)) return Failed(*refused);
  const RunPlan plan = PlanRun(std::nullopt);
  if (!target_.ExecutesCode() && !(plan.breakpoints.empty() && plan.watches.empty()) && !noCodeReported_) {
    noCodeReported_ = true;  // once: a debugger may go on and off many times
    ReportFromSimulator(std::string("the target is memory only (") + MemoryOnlyReason(profile_) +
                        "): it runs no code, so its breakpoints never hit and it stops only when asked");
  }
  target_.Run(plan);
  return Ok();
}

EngineOutput ProtocolEngine::SingleStep(std::span<const uint8_t> args) {
  if (args.size() != 2) return Failed(kRspFailed);
  if (auto refused = CheckAccess(Need::StoppedInDebug)) return Failed(*refused);
  target_.Step();
  const uint32_t pc = target_.ProgramCounter();
  StopTarget(pc, kBreakCauseUnspecified);
  EngineOutput out = Ok();
  out.event = BreakEventBody(pc, kBreakCauseUnspecified);
  return out;
}

EngineOutput ProtocolEngine::ForcedStop(std::span<const uint8_t> args) {
  if (args.size() != 1) return Failed(kRspFailed);
  if (auto refused = CheckAccess(Need::DebugAnyRunState)) return Failed(*refused);
  // A stopped target is reported stopped again, so a stop request always gets its event.
  target_.Stop();
  const uint32_t pc = target_.ProgramCounter();
  StopTarget(pc, kBreakCauseUnspecified);
  EngineOutput out = Ok();
  out.event = BreakEventBody(pc, kBreakCauseUnspecified);
  return out;
}

EngineOutput ProtocolEngine::Reset(std::span<const uint8_t> args, Clock::time_point now) {
  if (args.size() != 1) return Failed(kRspFailed);
  if (auto refused = CheckAccess(Need::DebugAnyRunState)) return Failed(*refused);
  const uint32_t entry = LittleEndian32(programEntryPoint_);
  if (args[0] == kResetToEntryPoint && entry >= FlashWords()) return Failed(kRspIllegalValue);
  target_.Reset();
  const uint32_t start = target_.ProgramCounter();  // the reset vector: 0 unless BOOTRST is programmed
  StopTarget(start, kBreakCauseUnspecified);
  EngineOutput out = Ok();
  if (args[0] != kResetToEntryPoint) {
    out.event = BreakEventBody(start, kBreakCauseUnspecified);
    return out;
  }
  // The target runs from its reset vector to the program entry point and stops there; the
  // break event comes when it has arrived (a real unit: about 107 ms after the command).
  const auto delay =
      realisticTiming_ ? std::chrono::duration_cast<std::chrono::milliseconds>(kResetToEntryTime) : runToDelay_;
  if (entry != start) {
    target_.Run(PlanRun(entry));
    if (target_.ExecutesCode()) return out;  // the core reports its arrival itself
  }
  arrival_ = Arrival{now + delay, entry, false};
  return out;
}

EngineOutput ProtocolEngine::RunToAddress(std::span<const uint8_t> args, Clock::time_point now) {
  if (args.size() != 4) return Failed(kRspFailed);
  if (auto refused = CheckAccess(Need::StoppedInDebug)) return Failed(*refused);
  const uint32_t address = LittleEndian32(args);
  if (address >= FlashWords()) return Failed(kRspIllegalValue);
  target_.Run(PlanRun(address));
  if (target_.ExecutesCode()) return Ok();  // the core reports its arrival itself
  arrival_ = Arrival{now + runToDelay_, address, dropNextArrivalEvent_};
  dropNextArrivalEvent_ = false;
  return Ok();
}

std::optional<Clock::time_point> ProtocolEngine::NextArrival() const {
  if (!arrival_) return std::nullopt;
  return arrival_->at;
}

std::optional<std::vector<uint8_t>> ProtocolEngine::Arrive(Clock::time_point now) {
  if (!arrival_ || arrival_->at > now) return std::nullopt;
  const Arrival reached = *arrival_;
  StopTarget(reached.pc, kBreakCauseProgram);
  if (reached.silent) return std::nullopt;
  return BreakEventBody(reached.pc, kBreakCauseProgram);
}

void ProtocolEngine::DropArrivalEvent() {
  if (arrival_) {
    arrival_->silent = true;
  } else {
    dropNextArrivalEvent_ = true;
  }
}

// --- Device descriptor and breakpoints --------------------------------------------------

EngineOutput ProtocolEngine::SetDeviceDescriptor(std::span<const uint8_t> args) {
  if (args.size() != kDeviceDescriptorBlockSize) return Failed(kRspFailed);
  if (target_.GetRunState() == RunState::Running && !programming_) return Failed(kRspIllegalMcuState);
  std::array<uint8_t, kDeviceDescriptorBlockSize> block{};
  std::copy(args.begin(), args.end(), block.begin());
  descriptor_ = block;
  shadowCopies_.clear();
  EngineOutput out = Ok();
  out.busy = kSetDeviceDescriptorTime;
  return out;
}

void ProtocolEngine::ClearBreakpoints() {
  if (debugWire_.LeaveBreakWordsInFlash()) dirty_ = true;
  slots_ = {};
  unnumbered_.clear();
}

// Over debugWIRE a software breakpoint is a BREAK in flash: placing one costs the page it
// sits in an erase and a write, and so does taking it out again.
std::chrono::microseconds ProtocolEngine::BreakWordTime(uint32_t wordAddress, BreakWordChange change) {
  if (change.changed) dirty_ = true;
  return change.pageRewritten ? RewriteFlashPages(2 * wordAddress, 2) : microseconds{0};
}

std::vector<Breakpoint> ProtocolEngine::Breakpoints() const {
  std::vector<Breakpoint> all;
  for (const auto& slot : slots_) {
    if (slot) all.push_back(*slot);
  }
  all.insert(all.end(), unnumbered_.begin(), unnumbered_.end());
  return all;
}

EngineOutput ProtocolEngine::SetBreakpoint(std::span<const uint8_t> args) {
  if (args.size() != 7) return Failed(kRspFailed);
  const Breakpoint wanted{args[0], args[1], LittleEndian32(args.subspan(2, 4)), args[6]};
  if (auto refused = CheckAccess(Need::StoppedInDebug)) return Failed(*refused);
  const bool program = wanted.type == kBreakTypeProgram;
  if (!program && wanted.type != kBreakTypeData) return Failed(kRspIllegalBreakpoint);
  if (wanted.number > kHardwareBreakpointCount) return Failed(kRspIllegalBreakpoint);
  if (wanted.number == 0 && !program) return Failed(kRspIllegalBreakpoint);  // data breakpoints need a comparator
  if (emulatorMode_ == kModeDebugWire && !DebugWireEngine::TakesBreakpoint(program, wanted.number)) {
    return Failed(kRspIllegalBreakpoint);
  }
  if (program ? wanted.mode != kBreakModeProgram : wanted.mode > kBreakModeAccess) return Failed(kRspIllegalValue);
  // Program breakpoints are word addresses, as the program counter; data ones data-space bytes.
  if (wanted.address >= (program ? FlashWords() : profile_.DataSpaceSize())) return Failed(kRspIllegalValue);
  if (wanted.number == 0) {
    // A part whose debug unit takes no BREAK: the user guide says no more, so the worse case
    // for the user, the breakpoint accepted and never hit.
    if (!profile_.softwareBreakpoints) return Ok();
    unnumbered_.push_back(wanted);
    EngineOutput out = Ok();
    if (emulatorMode_ == kModeDebugWire) {
      out.busy = BreakWordTime(wanted.address, debugWire_.PlaceBreakWord(wanted.address));
    }
    return out;
  }
  auto& slot = slots_[wanted.number - 1];
  if (slot) return Failed(kRspIllegalBreakpoint);
  slot = wanted;
  return Ok();
}

EngineOutput ProtocolEngine::ClearBreakpoint(std::span<const uint8_t> args) {
  if (args.size() != 5) return Failed(kRspFailed);
  const uint8_t number = args[0];
  const uint32_t address = LittleEndian32(args.subspan(1, 4));
  if (auto refused = CheckAccess(Need::StoppedInDebug)) return Failed(*refused);
  if (number > kHardwareBreakpointCount) return Failed(kRspIllegalBreakpoint);
  if (number == 0) {
    // Clearing an address that holds no breakpoint leaves the wanted state: accepted.
    const auto at = [&](const Breakpoint& b) { return b.address == address; };
    auto found = std::ranges::find_if(unnumbered_, at);
    if (found != unnumbered_.end()) unnumbered_.erase(found);
    EngineOutput out = Ok();
    if (std::ranges::none_of(unnumbered_, at)) out.busy = BreakWordTime(address, debugWire_.RemoveBreakWord(address));
    return out;
  }
  auto& slot = slots_[number - 1];
  if (!slot) return Failed(kRspIllegalBreakpoint);
  slot.reset();
  return Ok();
}

// --- Programming mode -------------------------------------------------------------------

void ProtocolEngine::ApplyFuses() {
  const uint8_t low = target_.ReadByte(TargetMemory::Fuses, 0);
  const ClockSource clock = ClockSourceOf(profile_, low);
  // The board has what the chip leaves the factory with (some parts ship set for a crystal).
  const bool factoryClock = clock == ClockSourceOf(profile_, profile_.lowFuse);
  clockMissing_ = !IsInternal(clock) && !factoryClock && (boardClocks_ & BoardClockBit(clock)) == 0;
  lockedOut_ = JtagDisabled() || clockMissing_;
  targetClockHz_ = mkii::TargetClockHz(profile_, low)
                       .value_or(clock == ClockSource::LowFrequencyCrystal ? kWatchCrystalHz
                                                                           : boardClockHz_.value_or(kBoardClockHz));
  const auto fuses = target_.Read(TargetMemory::Fuses, 0, profile_.FuseCount());
  std::copy(fuses.begin(), fuses.end(), appliedFuses_.begin());
  if (!poweredUp_) poweredUpFuses_ = appliedFuses_;
  poweredUp_ = true;
}

bool ProtocolEngine::DebugClockReliable() const { return mkii::DebugClockReliable(jtagClock_, targetClockHz_); }
uint8_t ProtocolEngine::UsedFuseBits(size_t byte) const {
  if (profile_.fuseFields.empty()) return 0xFF;  // a part the facts do not describe: all bits
  uint8_t used = 0;
  for (const FuseFieldInfo& field : profile_.fuseFields) {
    if (field.byte == byte) used |= field.mask;
  }
  return used;
}

bool ProtocolEngine::JtagDisabled() const {
  return FindFuseField(profile_, "JTAGEN") != nullptr && !FieldProgrammed("JTAGEN");
}

bool ProtocolEngine::FieldProgrammed(std::string_view name) const {
  std::array<uint8_t, 3> fuses{};
  for (uint8_t byte = 0; byte < profile_.FuseCount(); ++byte) fuses[byte] = target_.ReadByte(TargetMemory::Fuses, byte);
  return FuseFieldProgrammed(profile_, name, std::span(fuses).first(profile_.FuseCount()));
}

void ProtocolEngine::AfterFactoryReset() {
  debugWire_.ForgetBreakWords();  // the flash is erased: no BREAK is left in it
  pageRewrites_.clear();
  programming_ = false;
  lockedOut_ = false;
  dirty_ = true;
  poweredUp_ = false;  // the chip is as new: as if it had just been powered
  debugWire_.PowerUp();
  isp_.Reset();
  ApplyFuses();
}

void ProtocolEngine::EndProgramming() {
  programming_ = false;
  ApplyFuses();
  // Leaving programming mode releases the target's reset: it starts over, held by the debugger.
  target_.Reset();
  StopTarget(target_.ProgramCounter(), kBreakCauseUnspecified);
}

EngineOutput ProtocolEngine::EnterProgrammingMode(std::span<const uint8_t> args) {
  if (!args.empty()) return Failed(kRspFailed);
  if (programming_) return Ok();
  if (auto refused = CheckAccess(Need::Programming); refused && *refused != kRspIllegalMcuState) {
    return Failed(*refused);
  }
  // Programming enable holds the target in reset, whatever it was doing.
  arrival_.reset();
  target_.Stop();
  programming_ = true;
  EngineOutput out = Ok();
  out.busy = kEnterProgrammingModeTime;
  return out;
}

EngineOutput ProtocolEngine::LeaveProgrammingMode(std::span<const uint8_t> args) {
  if (!args.empty()) return Failed(kRspFailed);
  if (!programming_) return Ok();
  EndProgramming();
  EngineOutput out = Ok();
  out.sessionEnded = true;
  return out;
}

EngineOutput ProtocolEngine::ChipErase(std::span<const uint8_t> args) {
  if (!args.empty()) return Failed(kRspFailed);
  if (auto refused = CheckAccess(Need::Programming)) return Failed(*refused);
  EraseChip(target_, profile_);
  dirty_ = true;
  EngineOutput out = Ok();
  out.sessionEnded = true;  // an erase is worth keeping at once
  out.busy = microseconds{profile_.times.chipEraseUs};
  return out;
}

// --- Boot -------------------------------------------------------------------------------

void ProtocolEngine::Boot() {
  signedOn_ = false;
  emulatorMode_ = kModeUnknown;
  programming_ = false;
  jtagClock_ = 5;
  timersRunning_ = 0;
  target_.SetTimersRunning(false);
  breakOnChangeOfFlow_ = 0;
  daisyChain_ = {};
  programEntryPoint_ = {};
  enableIdrInRunMode_ = 0;
  resetOption_ = 0;
  descriptor_.reset();
  ClearBreakpoints();
  isp_.Reset();
  arrival_.reset();
  dropNextArrivalEvent_ = false;
}

}  // namespace mkii::sim
