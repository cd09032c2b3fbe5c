// SPDX-License-Identifier: GPL-3.0-or-later
// The simulator's own code table against the list of protocol facts: the two are kept apart
// so that one wrong value cannot hide on both sides, and this test is what ties them.

#include "sim/emulator/protocol_codes.h"

#include <gtest/gtest.h>

#include <set>

#include "protocol/protocol_facts.h"
#include "sim/emulator/protocol_engine.h"

namespace mkii::sim {
namespace {

namespace p = protocol;

struct Tie {
  const p::Fact& fact;
  uint32_t simulated;
};

// Every fact the simulator models, with the simulator's value for it.
const Tie kTies[] = {
    {p::kCmdSignOff, kCmndSignOff},
    {p::kCmdSignOn, kCmndSignOn},
    {p::kCmdSetParameter, kCmndSetParameter},
    {p::kCmdGetParameter, kCmndGetParameter},
    {p::kCmdWriteMemory, kCmndWriteMemory},
    {p::kCmdReadMemory, kCmndReadMemory},
    {p::kCmdWritePc, kCmndWritePc},
    {p::kCmdReadPc, kCmndReadPc},
    {p::kCmdGo, kCmndGo},
    {p::kCmdSingleStep, kCmndSingleStep},
    {p::kCmdForcedStop, kCmndForcedStop},
    {p::kCmdReset, kCmndReset},
    {p::kCmdSetDeviceDescriptor, kCmndSetDeviceDescriptor},
    {p::kCmdSetBreakpoint, kCmndSetBreak},
    {p::kCmdChipErase, kCmndChipErase},
    {p::kCmdEnterProgMode, kCmndEnterProgMode},
    {p::kCmdLeaveProgMode, kCmndLeaveProgMode},
    {p::kCmdClearBreakpoint, kCmndClearBreak},
    {p::kCmdRunToAddress, kCmndRunToAddress},
    {p::kCmdGetSync, kCmndGetSync},
    {p::kCmdRestoreTarget, kCmndRestoreTarget},
    {p::kCmdIspPacket, kCmndIspPacket},
    {p::kRspOk, kRspOk},
    {p::kRspParameter, kRspParameter},
    {p::kRspMemory, kRspMemory},
    {p::kRspPc, kRspPc},
    {p::kRspSignOn, kRspSignOn},
    {p::kRspSpiData, kRspSpiData},
    {p::kRspFailed, kRspFailed},
    {p::kRspIllegalParameter, kRspIllegalParameter},
    {p::kRspIllegalMemoryType, kRspIllegalMemoryType},
    {p::kRspIllegalMemoryRange, kRspIllegalMemoryRange},
    {p::kRspIllegalEmulatorMode, kRspIllegalEmulatorMode},
    {p::kRspIllegalMcuState, kRspIllegalMcuState},
    {p::kRspIllegalValue, kRspIllegalValue},
    {p::kRspIllegalBreakpoint, kRspIllegalBreakpoint},
    {p::kRspIllegalJtagId, kRspIllegalJtagId},
    {p::kRspIllegalCommand, kRspIllegalCommand},
    {p::kRspNoTargetPower, kRspNoTargetPower},
    {p::kRspDebugWireSyncFailed, kRspDebugWireSyncFailed},
    {p::kEvtBreak, kEvtBreak},
    {p::kBreakCauseUnspecified, kBreakCauseUnspecified},
    {p::kBreakCauseProgram, kBreakCauseProgram},
    {p::kBreakCauseData, kBreakCauseData},
    {p::kParHwVersion, kParHwVersion},
    {p::kParFwVersion, kParFwVersion},
    {p::kParEmulatorMode, kParEmulatorMode},
    {p::kParTargetVoltage, kParTargetVoltage},
    {p::kParJtagClock, kParJtagClock},
    {p::kParBreakCause, kParBreakCause},
    {p::kParTimersRunning, kParTimersRunning},
    {p::kParBreakOnChangeOfFlow, kParBreakOnChangeOfFlow},
    {p::kParJtagId, kParJtagId},
    {p::kParMcuState, kParMcuState},
    {p::kParDaisyChain, kParDaisyChain},
    {p::kParProgramEntryPoint, kParProgramEntryPoint},
    {p::kParEnableIdrInRunMode, kParEnableIdrInRunMode},
    {p::kParResetOption, kParResetOption},
    {p::kMcuStopped, kMcuStopped},
    {p::kMcuRunning, kMcuRunning},
    {p::kMcuProgramming, kMcuProgramming},
    {p::kModeDebugWire, kModeDebugWire},
    {p::kModeJtag, kModeJtag},
    {p::kModeUnknown, kModeUnknown},
    {p::kModeSpi, kModeSpi},
    {p::kMemSram, kMemSram},
    {p::kMemEeprom, kMemEeprom},
    {p::kMemSpm, kMemSpm},
    {p::kMemFlashPage, kMemFlashPage},
    {p::kMemEepromPage, kMemEepromPage},
    {p::kMemFuseBits, kMemFuseBits},
    {p::kMemLockBits, kMemLockBits},
    {p::kMemSignature, kMemSignature},
    {p::kMemOsccal, kMemOsccal},
    {p::kEnterProgModeTimeUs, static_cast<uint32_t>(kEnterProgrammingModeTime.count())},
    {p::kSetDeviceDescriptorTimeUs, static_cast<uint32_t>(kSetDeviceDescriptorTime.count())},
    {p::kResetToEntryTimeUs, static_cast<uint32_t>(kResetToEntryTime.count())},
};

TEST(ProtocolCodes, TheSimulatorsTableAgreesWithTheListOfFacts) {
  for (const Tie& tie : kTies) {
    EXPECT_EQ(tie.simulated, tie.fact.value)
        << "sim/emulator/protocol_codes.h disagrees with protocol/protocol_facts.h on \"" << tie.fact.name << "\"";
  }
}

// A fact added to the list for a command, response, parameter, mode or memory type is one
// the simulator must answer to: it gets its tie here, or this test names it.
TEST(ProtocolCodes, EveryCodeOfTheListIsTiedToTheSimulator) {
  std::set<const p::Fact*> tied;
  for (const Tie& tie : kTies) tied.insert(&tie.fact);
  const std::set<p::Group> modelled{p::Group::Command, p::Group::Response,   p::Group::Parameter,
                                    p::Group::Mode,    p::Group::MemoryType, p::Group::Timing};
  // Layouts, not codes: the simulator builds the sign-on answer field by field.
  const std::set<const p::Fact*> layouts{&p::kSignOnHeader, &p::kSignOnSerialOffset};
  for (const p::Fact* fact : p::AllFacts()) {
    if (modelled.contains(fact->group) && !layouts.contains(fact)) {
      EXPECT_TRUE(tied.contains(fact)) << "no tie to the simulator for \"" << fact->name << "\"";
    }
  }
}

}  // namespace
}  // namespace mkii::sim
