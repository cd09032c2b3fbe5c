// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "commands/breakpoints.h"
#include "commands/execution.h"
#include "commands/memory.h"
#include "commands/parameters.h"
#include "commands/programming_mode.h"
#include "devices/jtag_clock.h"
#include "link/frame.h"
#include "tests/commands/command_fixture.h"

namespace mkii::testing {
namespace {

using sim::FaultRule;

struct GroupCase {
  const char* name;
  std::function<AgentStatus()> command;
  AgentStatus status;
  size_t lines;  // report lines of the failed transfer
};

// One command of every group, with what a failed write makes of it. The descriptor is
// stored first, and its case leaves a page cache behind for the paged read.
std::vector<GroupCase> EveryCommandGroup() {
  StoreDeviceDescriptor(BuildDeviceDescriptorBlock(DefaultDeviceProfile()));
  static std::vector<uint8_t> buffer(300);
  static uint32_t valueLength = 0;
  static uint32_t programCounter = 0;
  static const uint8_t value = 1;
  return {
      {"sign-on", [] { return SignOn(); }, kStatusFailed, 1},
      {"enter programming mode", EnterProgrammingMode, kStatusFailed, 0},
      {"leave programming mode", LeaveProgrammingMode, kStatusFailed, 0},
      {"set parameter",
       [] {
         return SetParameter(kParamEmulatorMode, {&value, 1});
       },
       kStatusFailed, 1},
      {"get parameter", [] { return GetParameter(kParamJtagId, buffer, &valueLength); }, kStatusFailed, 1},
      {"chip erase", EraseChip, kStatusTransferFailed, 2},
      {"set device descriptor", [] { return SetDeviceDescriptor(GetStoredDeviceDescriptor()); }, kStatusTransferFailed,
       2},
      {"read memory",
       [] {
         return ReadMemoryBlock({kMemoryFuses, 0, buffer.data(), 3, nullptr});
       },
       kStatusTransferFailed, 2},
      {"write memory",
       [] {
         return WriteMemoryBlock({kMemoryLockBits, 0, buffer.data(), 1, nullptr});
       },
       kStatusTransferFailed, 2},
      {"paged flash read",
       [] {
         return ReadMemoryBlock({kMemoryFlash, 0, buffer.data(), 2, nullptr});
       },
       kStatusTransferFailed, 2},
      {"go", StartTarget, kStatusTransferFailed, 1},
      {"single step", [] { return StepTarget(1, 0); }, kStatusTransferFailed, 1},
      {"forced stop", [] { return StopTarget(1); }, kStatusTransferFailed, 1},
      {"reset", [] { return ResetTarget(1); }, kStatusTransferFailed, 1},
      {"run to address", [] { return RunTargetTo(0x100); }, kStatusTransferFailed, 1},
      {"read program counter", [] { return ReadProgramCounter(programCounter); }, kStatusTransferFailed, 1},
      {"write program counter", [] { return WriteProgramCounter(0); }, kStatusTransferFailed, 1},
      {"set breakpoint", [] { return PlaceBreak(kBreakTypeProgram, 1, 0x10, kBreakModeProgram); },
       kStatusTransferFailed, 1},
      {"clear breakpoint", [] { return RemoveBreak(1, 0); }, kStatusTransferFailed, 1},
      {"sign-off", SignOff, kStatusFailed, 0},
  };
}

// Two lines: the write's failure, then the read's that still follows it.
void ExpectEveryGroupFails(usb::Status writeStatus, usb::Status readStatus) {
  for (const GroupCase& entry : EveryCommandGroup()) {
    ReportCapture report;
    EXPECT_EQ(entry.command(), entry.status) << entry.name;
    std::vector<std::string> expected = {TransferLine(writeStatus), TransferLine(readStatus)};
    expected.resize(entry.lines);
    EXPECT_EQ(report.Lines(), expected) << entry.name;
  }
}

// Every command with no emulator on the bench: the link is created once (its attach
// wait lasts 2 s) and every transfer fails with the not-ready status.
TEST(NoEmulator, EveryGroupReportsAndFailsAsDocumented) {
  UseSimulatedEmulator();
  ReleaseEmulatorDevice();
  sim::Bench::Instance().Reset();
  sim::Bench::Instance().UnplugAll();
  ASSERT_NE(GetEmulatorDevice(), nullptr);
  ExpectEveryGroupFails(usb::kNotReady, usb::kNotReady);
  ReleaseEmulatorDevice();
  DestroyFlashPageCache();
}

using WriteFailureTest = CommandTest;

// The emulator is there, but every write fails: each group reports it as its own.
TEST_F(WriteFailureTest, EveryGroupReportsAFailedWrite) {
  ASSERT_NE(GetEmulatorDevice(), nullptr);
  Emulator().AddFaultRule(FaultRule::FailWrite().Always());
  ExpectEveryGroupFails(sim::kStatusWriteFailed, usb::kTimeout);
  EXPECT_TRUE(Emulator().CommandLog().empty());
}

// A failed write leaves the link out of step, as a failed read does: a reply that was on its
// way (here a late one, to the command before) is drained before the next exchange.
TEST_F(WriteFailureTest, AFailedWriteLeavesTheLinkToBeDrained) {
  EmulatorDevice* device = GetEmulatorDevice();
  ASSERT_NE(device, nullptr);
  const uint8_t jtag = 1;
  Emulator().AddFaultRule(FaultRule::DelayReply(std::chrono::milliseconds(2500)).Times(1));
  EXPECT_NE(SetParameter(kParamEmulatorMode, {&jtag, 1}), kStatusOk);  // its reply comes too late
  Emulator().AddFaultRule(FaultRule::FailWrite().Times(1));
  EXPECT_NE(SetParameter(kParamEmulatorMode, {&jtag, 1}), kStatusOk);  // drains first: nothing there yet
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));        // the late reply arrives
  EXPECT_EQ(device->DrainIfOutOfStep(), 1);
  EXPECT_EQ(SetParameter(kParamEmulatorMode, {&jtag, 1}), kStatusOk);
}

using StrictEmulatorTest = CommandTest;

// A host that forgets the mode or the descriptor fails on the simulator as on hardware.
TEST_F(StrictEmulatorTest, AHostThatSkipsTheModeOrTheDescriptorFails) {
  sim::Bench::Instance().Reset();  // fresh: no mode, no descriptor
  uint8_t byte = 0;
  const MemoryRequest dataSpace{kMemoryDataSpace, 0x100, &byte, 1, nullptr};
  EXPECT_EQ(ReadMemoryBlock(dataSpace), kStatusFailed);
  EXPECT_EQ(StartTarget(), kStatusFailed);
  const uint8_t jtag = 1;
  ASSERT_EQ(SetParameter(kParamEmulatorMode, {&jtag, 1}), kStatusOk);
  const uint8_t debugClock = DebugJtagClockSetting(1000000);  // the factory part's 1 MHz
  ASSERT_EQ(SetParameter(kParamJtagClock, {&debugClock, 1}), kStatusOk);
  EXPECT_EQ(ReadMemoryBlock(dataSpace), kStatusFailed) << "still no descriptor";
  EXPECT_EQ(StartTarget(), kStatusFailed);
  SendDefaultDescriptor();
  EXPECT_EQ(ReadMemoryBlock(dataSpace), kStatusOk);
  EXPECT_EQ(StartTarget(), kStatusOk);
}

class ExchangeTest : public CommandTest {};

// Replies are told apart by number: the matching read skips late replies and events,
// which make single-read commands fail.
TEST_F(ExchangeTest, LateRepliesAndEventsSkippedByMatchingReadsOnly) {
  struct Case {
    const char* name;
    FaultRule rule;
    std::function<AgentStatus()> command;
    AgentStatus status;
  };
  const uint8_t value = 0;
  const std::vector<Case> cases = {
      {"late reply, matching read", FaultRule::LateReplyFirst().OnCommand(sim::kCmndEnterProgMode),
       EnterProgrammingMode, kStatusOk},
      {"event, matching read", FaultRule::EventFirst().OnCommand(sim::kCmndEnterProgMode), EnterProgrammingMode,
       kStatusOk},
      {"late reply, sign-on", FaultRule::LateReplyFirst().OnCommand(sim::kCmndSignOn), [] { return SignOn(); },
       kStatusOk},
      {"late reply, single read", FaultRule::LateReplyFirst().OnCommand(sim::kCmndLeaveProgMode), LeaveProgrammingMode,
       kStatusFailed},
      {"late reply, chip erase", FaultRule::LateReplyFirst().OnCommand(sim::kCmndChipErase), EraseChip, kStatusFailed},
      {"event, single read", FaultRule::EventFirst().OnCommand(sim::kCmndSetParameter),
       [&] {
         return SetParameter(kParamTimersRunning, {&value, 1});
       },
       kStatusFailed},
  };
  ASSERT_NE(GetEmulatorDevice(), nullptr);
  SetSequenceCounter(100);  // the late replies are numbered one below, clear of the wrap
  for (const Case& entry : cases) {
    Emulator().AddFaultRule(entry.rule);
    EXPECT_EQ(entry.command(), entry.status) << entry.name;
    Emulator().DiscardQueuedFrames();
  }
  EXPECT_TRUE(report_.Lines().empty());
}

TEST_F(ExchangeTest, NewerReplyEndsTheMatchingRead) {
  ASSERT_EQ(EnterProgrammingMode(), kStatusOk);
  const uint16_t newer = static_cast<uint16_t>(PendingSequenceNumber() + 5);
  Emulator().AddFaultRule(FaultRule::LateReplyFirst(newer).OnCommand(sim::kCmndEnterProgMode));
  EXPECT_EQ(EnterProgrammingMode(), kStatusFailed);
}

TEST_F(ExchangeTest, AfterTheWrapALateReplyNumbered0xFFFEEndsTheReadForCommand0) {
  ASSERT_NE(GetEmulatorDevice(), nullptr);
  SetSequenceCounter(0);
  Emulator().AddFaultRule(FaultRule::LateReplyFirst(0xFFFE).OnCommand(sim::kCmndEnterProgMode));
  EXPECT_EQ(EnterProgrammingMode(), kStatusFailed);
  EXPECT_EQ(Emulator().CommandLog().back().sequence, 0);
}

TEST_F(ExchangeTest, MatchingReadGivesUpAfterTheDropLimit) {
  EmulatorDevice* device = GetEmulatorDevice();
  ASSERT_NE(device, nullptr);
  const std::vector<uint8_t> event = EncodeFrame(kEventSequence, std::vector<uint8_t>{0xE1});
  for (int i = 0; i < kScanDropLimit; ++i) Emulator().QueueRawFrame(event);
  Emulator().QueueRawFrame(EncodeFrame(7, std::vector<uint8_t>{kRspOk}));
  std::array<uint8_t, kOkReplySize> reply;
  uint32_t received = 0;
  EXPECT_FALSE(ReadMatchingResponse(*device, 7, reply, received));
  // One drop fewer and the reply is found.
  Emulator().DiscardQueuedFrames();
  for (int i = 0; i < kScanDropLimit - 1; ++i) Emulator().QueueRawFrame(event);
  Emulator().QueueRawFrame(EncodeFrame(7, std::vector<uint8_t>{kRspOk}));
  EXPECT_TRUE(ReadMatchingResponse(*device, 7, reply, received));
  EXPECT_EQ(received, kOkReplySize);
}

TEST_F(ExchangeTest, MatchingReadRejectsAReplyTooLongForTheBuffer) {
  EmulatorDevice* device = GetEmulatorDevice();
  ASSERT_NE(device, nullptr);
  Emulator().QueueRawFrame(EncodeFrame(3, std::vector<uint8_t>{kRspOk, 0, 0}));
  std::array<uint8_t, kOkReplySize> reply;
  uint32_t received = 0;
  EXPECT_FALSE(ReadMatchingResponse(*device, 3, reply, received));
}

TEST_F(ExchangeTest, MatchingReadGivesUpAfterFiveSecondsOfSilence) {
  Emulator().AddFaultRule(FaultRule::DropReply().OnCommand(sim::kCmndEnterProgMode));
  ASSERT_NE(GetEmulatorDevice(), nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EnterProgrammingMode(), kStatusFailed);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

TEST_F(ExchangeTest, EventReadSkipsLateRepliesAndOtherEventsAndFailsOnNewerReplies) {
  EmulatorDevice* device = GetEmulatorDevice();
  ASSERT_NE(device, nullptr);
  const uint16_t pending = PendingSequenceNumber();
  Emulator().QueueRawFrame(EncodeFrame(static_cast<uint16_t>(pending - 1), std::vector<uint8_t>{kRspOk}));
  Emulator().QueueRawFrame(EncodeFrame(kEventSequence, std::vector<uint8_t>{0xE1}));
  Emulator().QueueRawFrame(EncodeFrame(kEventSequence, std::vector<uint8_t>{kEventBreak, 0, 1, 0, 0, 1}));
  std::array<uint8_t, kBreakEventFrameSize> event;
  uint32_t received = 0;
  EXPECT_TRUE(ReadEventFrame(*device, kEventBreak, event, received, kBreakEventWait));
  EXPECT_EQ(received, kBreakEventFrameSize);

  Emulator().QueueRawFrame(EncodeFrame(static_cast<uint16_t>(pending + 1), std::vector<uint8_t>{kRspOk}));
  Emulator().QueueRawFrame(EncodeFrame(kEventSequence, std::vector<uint8_t>{kEventBreak, 0, 1, 0, 0, 1}));
  EXPECT_FALSE(ReadEventFrame(*device, kEventBreak, event, received, kBreakEventWait));

  // A break event with a longer body does not fit the 16 bytes.
  Emulator().DiscardQueuedFrames();
  Emulator().QueueRawFrame(EncodeFrame(kEventSequence, std::vector<uint8_t>{kEventBreak, 0, 1, 0, 0, 1, 9}));
  EXPECT_FALSE(ReadEventFrame(*device, kEventBreak, event, received, kBreakEventWait));
}

TEST_F(ExchangeTest, BreakEventPollIsOneShortRead) {
  ASSERT_NE(GetEmulatorDevice(), nullptr);
  EXPECT_FALSE(PollBreakEvent());
  Emulator().SendBreakEvent(0x40);
  EXPECT_TRUE(PollBreakEvent());
  EXPECT_FALSE(PollBreakEvent());
}

TEST_F(ExchangeTest, SignOnAcceptsInformationAndBareOk) {
  SignOnInfo info;
  ASSERT_EQ(SignOn(&info), kStatusOk);
  EXPECT_EQ(info.header[0], kRspSignOn);
  EXPECT_FALSE(info.deviceId.empty());

  Emulator().AddFaultRule(FaultRule::RespondWith(sim::kRspOk).OnCommand(sim::kCmndSignOn));
  SignOnInfo untouched;
  EXPECT_EQ(SignOn(&untouched), kStatusOk);
  EXPECT_TRUE(untouched.deviceId.empty());

  // Identification cut short, or a failure code.
  Emulator().AddFaultRule(FaultRule::ReplyWithBody({kRspSignOn, 1, 2, 3}).OnCommand(sim::kCmndSignOn));
  EXPECT_EQ(SignOn(), kStatusFailed);
  Emulator().AddFaultRule(FaultRule::RespondWith(sim::kRspFailed).OnCommand(sim::kCmndSignOn));
  EXPECT_EQ(SignOn(), kStatusFailed);
  EXPECT_TRUE(report_.Lines().empty());
}

TEST_F(ExchangeTest, SignOnTextEndsAtTheBodyWithoutATerminator) {
  std::vector<uint8_t> body(19, 0x11);
  body[0] = kRspSignOn;
  body[16] = 'A';
  body[17] = 'B';
  body[18] = 'C';
  Emulator().AddFaultRule(FaultRule::ReplyWithBody(body).OnCommand(sim::kCmndSignOn));
  SignOnInfo info;
  ASSERT_EQ(SignOn(&info), kStatusOk);
  EXPECT_EQ(info.deviceId, "ABC");
  EXPECT_EQ(info.header[1], 0x11);
}

TEST_F(ExchangeTest, SignOffNeedsOk) {
  ASSERT_EQ(SignOn(), kStatusOk);
  EXPECT_EQ(SignOff(), kStatusOk);
  Emulator().AddFaultRule(FaultRule::RespondWith(sim::kRspFailed).OnCommand(sim::kCmndSignOff));
  EXPECT_EQ(SignOff(), kStatusFailed);
  EXPECT_TRUE(report_.Lines().empty());
}

TEST_F(ExchangeTest, FailureCodesGiveNineWithoutALine) {
  const uint8_t value = 0;
  Emulator().AddFaultRule(FaultRule::RespondWith(sim::kRspFailed).Always());
  EXPECT_EQ(EnterProgrammingMode(), kStatusFailed);
  EXPECT_EQ(LeaveProgrammingMode(), kStatusFailed);
  EXPECT_EQ(EraseChip(), kStatusFailed);
  EXPECT_EQ(SetParameter(kParamTimersRunning, {&value, 1}), kStatusFailed);
  EXPECT_EQ(StartTarget(), kStatusFailed);
  EXPECT_TRUE(report_.Lines().empty());
}

TEST_F(ExchangeTest, ChipEraseReplyLaterThanASecondIsATransferFailure) {
  Emulator().AddFaultRule(FaultRule::DelayReply(std::chrono::milliseconds(1500)).OnCommand(sim::kCmndChipErase));
  EXPECT_EQ(EraseChip(), kStatusTransferFailed);
  EXPECT_EQ(report_.Lines(), std::vector<std::string>{TransferLine(usb::kTimeout)});
}

// A failed exchange leaves its own reply (or a stray frame) on the link; the next command
// drains it first, so only the command in flight fails.
TEST_F(ExchangeTest, TheLinkHealsAfterAFailedExchange) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    FaultRule rule;
    milliseconds settle;  // until the fault is gone: the late reply has arrived
  };
  const std::vector<Case> cases = {
      {"late reply first", FaultRule::LateReplyFirst().OnCommand(sim::kCmndChipErase), milliseconds(0)},
      {"event first", FaultRule::EventFirst().OnCommand(sim::kCmndChipErase), milliseconds(0)},
      {"read timed out", FaultRule::TimeoutRead(), milliseconds(0)},
      {"reply past the time-out", FaultRule::DelayReply(milliseconds(1100)).OnCommand(sim::kCmndChipErase),
       milliseconds(150)},
  };
  for (const Case& entry : cases) {
    ASSERT_EQ(EnterProgrammingMode(), kStatusOk);
    Emulator().AddFaultRule(entry.rule);
    EXPECT_NE(EraseChip(), kStatusOk) << entry.name;
    std::this_thread::sleep_for(entry.settle);
    EXPECT_EQ(EraseChip(), kStatusOk) << entry.name;
    EXPECT_EQ(LeaveProgrammingMode(), kStatusOk) << entry.name;
    EXPECT_EQ(Emulator().QueuedFrames(), 0u) << entry.name;
  }
}

TEST_F(ExchangeTest, DrainedFramesShowInTheTraceAndHealthyExchangesDrainNothing) {
  // A name of its own: other checkouts run this suite on the same machine.
  const auto tracePath =
      std::filesystem::temp_directory_path() / ("mkii-drain-" + std::to_string(std::random_device{}()) + ".trace");
  std::filesystem::remove(tracePath);
  setenv(kTraceEnvironmentVariable, tracePath.string().c_str(), 1);
  ReleaseEmulatorDevice();
  ASSERT_NE(GetEmulatorDevice(), nullptr);
  unsetenv(kTraceEnvironmentVariable);
  ASSERT_EQ(EnterProgrammingMode(), kStatusOk);
  ASSERT_EQ(EraseChip(), kStatusOk);
  Emulator().AddFaultRule(FaultRule::LateReplyFirst().OnCommand(sim::kCmndChipErase));
  EXPECT_EQ(EraseChip(), kStatusFailed);
  EXPECT_EQ(EraseChip(), kStatusOk);
  ReleaseEmulatorDevice();

  std::ifstream trace(tracePath);
  std::vector<char> directions;
  for (std::string line; std::getline(trace, line);) {
    if (!line.starts_with(kTraceNotePrefix)) directions.push_back(line.at(line.find(' ') + 1));
  }
  // Two healthy exchanges, the failed one, its reply dropped, the read that found the link
  // quiet, and the healthy one after.
  EXPECT_EQ(std::string(directions.begin(), directions.end()), "><><><xx><");
  trace.close();  // Windows removes no open file
  std::filesystem::remove(tracePath);
}

TEST_F(ExchangeTest, ResponseDecoders) {
  const std::vector<uint8_t> ok = EncodeFrame(9, std::vector<uint8_t>{kRspOk});
  EXPECT_EQ(GetResponseCode(9, ok), kRspOk);
  EXPECT_TRUE(CheckOkResponse(9, ok));
  EXPECT_FALSE(CheckOkResponse(8, ok));
  std::vector<uint8_t> damaged = ok;
  damaged[8] ^= 1;
  EXPECT_FALSE(GetResponseCode(9, damaged));
  EXPECT_FALSE(GetResponseCode(9, EncodeFrame(9, std::vector<uint8_t>{})));
}

}  // namespace
}  // namespace mkii::testing
