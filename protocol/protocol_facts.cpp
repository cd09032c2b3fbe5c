// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/protocol_facts.h"

#include <array>

namespace mkii::protocol {
namespace {

constexpr std::array kFacts{
    &kFrameStart,
    &kFrameToken,
    &kFrameHeader,
    &kCrcStart,
    &kEventSequence,
    &kCmdSignOff,
    &kCmdSignOn,
    &kCmdSetParameter,
    &kCmdGetParameter,
    &kCmdWriteMemory,
    &kCmdReadMemory,
    &kCmdWritePc,
    &kCmdReadPc,
    &kCmdGo,
    &kCmdSingleStep,
    &kCmdForcedStop,
    &kCmdReset,
    &kCmdSetDeviceDescriptor,
    &kCmdSetBreakpoint,
    &kCmdChipErase,
    &kCmdEnterProgMode,
    &kCmdLeaveProgMode,
    &kCmdClearBreakpoint,
    &kCmdRunToAddress,
    &kCmdGetSync,
    &kCmdRestoreTarget,
    &kCmdIspPacket,
    &kRspOk,
    &kRspParameter,
    &kRspMemory,
    &kRspPc,
    &kRspSignOn,
    &kRspSpiData,
    &kRspFailed,
    &kRspIllegalParameter,
    &kRspIllegalMemoryType,
    &kRspIllegalMemoryRange,
    &kRspIllegalEmulatorMode,
    &kRspIllegalMcuState,
    &kRspIllegalValue,
    &kRspIllegalBreakpoint,
    &kRspIllegalJtagId,
    &kRspIllegalCommand,
    &kRspNoTargetPower,
    &kRspDebugWireSyncFailed,
    &kSignOnHeader,
    &kSignOnSerialOffset,
    &kEvtBreak,
    &kBreakCauseUnspecified,
    &kBreakCauseProgram,
    &kBreakCauseData,
    &kParHwVersion,
    &kParFwVersion,
    &kParEmulatorMode,
    &kParTargetVoltage,
    &kParJtagClock,
    &kParBreakCause,
    &kParTimersRunning,
    &kParBreakOnChangeOfFlow,
    &kParJtagId,
    &kParMcuState,
    &kParDaisyChain,
    &kParProgramEntryPoint,
    &kParEnableIdrInRunMode,
    &kParResetOption,
    &kMcuStopped,
    &kMcuRunning,
    &kMcuProgramming,
    &kModeDebugWire,
    &kModeJtag,
    &kModeUnknown,
    &kModeSpi,
    &kJtagClockDebugSetting,
    &kJtagClockSetting0Hz,
    &kJtagClockSetting1Hz,
    &kJtagClockDividendHz,
    &kIspClockParameter,
    &kLittleEndian,
    &kDeviceDescriptorSize,
    &kProgramCounterInWords,
    &kMemoryAddressInBytes,
    &kMemSram,
    &kMemEeprom,
    &kMemSpm,
    &kMemFlashPage,
    &kMemEepromPage,
    &kMemFuseBits,
    &kMemLockBits,
    &kMemSignature,
    &kMemOsccal,
    &kIspAnswerLength,
    &kIspLoadAddress,
    &kIspEnterProgMode,
    &kIspLeaveProgMode,
    &kIspChipErase,
    &kIspProgramFlash,
    &kIspReadFlash,
    &kIspProgramEeprom,
    &kIspReadEeprom,
    &kIspProgramFuse,
    &kIspReadFuse,
    &kIspProgramLock,
    &kIspReadLock,
    &kIspReadSignature,
    &kIspReadOsccal,
    &kIspStatusOk,
    &kIspStatusTimeout,
    &kIspStatusReadyBusyTimeout,
    &kIspStatusFailed,
    &kIspStatusUnknownCommand,
    &kEnterProgModeTimeUs,
    &kSetDeviceDescriptorTimeUs,
    &kResetToEntryTimeUs,
};

}  // namespace

std::span<const Fact* const> AllFacts() { return kFacts; }

std::string_view BasisName(Basis basis) {
  switch (basis) {
    case Basis::Source:
      return "source";
    case Basis::Capture:
      return "capture";
    case Basis::Assumed:
      return "assumed";
  }
  return "?";
}

std::string_view GroupName(Group group) {
  switch (group) {
    case Group::Frame:
      return "frame";
    case Group::Command:
      return "command";
    case Group::Response:
      return "response";
    case Group::Event:
      return "event";
    case Group::Parameter:
      return "parameter";
    case Group::Mode:
      return "emulator mode";
    case Group::Encoding:
      return "encoding";
    case Group::MemoryType:
      return "memory type";
    case Group::Isp:
      return "ISP";
    case Group::Timing:
      return "timing";
  }
  return "?";
}

}  // namespace mkii::protocol
