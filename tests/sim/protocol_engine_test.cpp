// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated emulator answers every command frame as the real one does.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "devices/device_profiles.h"
#include "tests/sim/emulator_fixture.h"
#include "tests/support/required_part.h"

namespace mkii::sim::testing {
namespace {

// The engine's bookkeeping, on the memory-only target (the core's runs are tested apart).
class ProtocolEngineTest : public EmulatorFixture {
 protected:
  ProtocolEngineTest() : EmulatorFixture(MemoryOnly()) {}
  static EmulatorOptions MemoryOnly() {
    EmulatorOptions options;
    options.target = TargetKind::MemoryOnly;
    return options;
  }
};

// The debug clock a host sets for a factory-fresh part on its 1 MHz oscillator: 243 kHz.
constexpr uint8_t kDebugClockAt1Mhz = 22;

TEST_F(ProtocolEngineTest, AnswersEveryCommandWithItsSequenceNumberAndResponseCode) {
  struct Step {
    Bytes body;
    uint8_t expected;
    bool breakEvent = false;
  };
  const auto descriptor = BuildDeviceDescriptorBlock(DefaultDeviceProfile());
  const std::vector<Step> steps = {
      {{kCmndSignOn}, kRspSignOn},
      {{kCmndSetParameter, kParEmulatorMode, kModeJtag}, kRspOk},
      {{kCmndGetParameter, kParTargetVoltage}, kRspParameter},
      {Concat({kCmndSetParameter, kParDaisyChain}, Le32(0)), kRspOk},
      {{kCmndGetParameter, kParJtagId}, kRspParameter},
      {{kCmndEnterProgMode}, kRspOk},
      {ReadMemoryBody(kMemLockBits, 1, 0), kRspMemory},
      {ReadMemoryBody(kMemFuseBits, 1, 1), kRspMemory},
      {WriteMemoryBody(kMemFuseBits, 1, {0x19}), kRspOk},
      {{kCmndChipErase}, kRspOk},
      {{kCmndLeaveProgMode}, kRspOk},
      {{kCmndSetParameter, kParTimersRunning, 0}, kRspOk},
      {{kCmndSetParameter, kParJtagClock, kDebugClockAt1Mhz}, kRspOk},
      {{kCmndSetParameter, kParEnableIdrInRunMode, 0}, kRspOk},
      {Concat({kCmndSetDeviceDescriptor}, Bytes(descriptor.begin(), descriptor.end())), kRspOk},
      {Concat({kCmndSetParameter, kParProgramEntryPoint}, Le32(0)), kRspOk},
      {ReadMemoryBody(kMemSram, 32, 0), kRspMemory},
      {WriteMemoryBody(kMemSram, 0, {1, 2, 3}), kRspOk},
      {Concat({kCmndWritePc}, Le32(0x40)), kRspOk},
      {{kCmndReadPc}, kRspPc},
      {Concat({kCmndSetBreak, kBreakTypeProgram, 1}, Concat(Le32(0x1F0), {kBreakModeProgram})), kRspOk},
      {Concat({kCmndClearBreak, 1}, Le32(0)), kRspOk},
      {{kCmndSingleStep, 1, 1}, kRspOk, true},
      {{kCmndGo}, kRspOk},
      {{kCmndForcedStop, 1}, kRspOk, true},
      {{kCmndSetParameter, kParResetOption, 1}, kRspOk},
      {{kCmndReset, 2}, kRspOk, true},
      {{0x55}, kRspIllegalCommand},
      {{kCmndSignOff}, kRspOk},
  };
  sequence_ = 0xFFF0;  // across the wrap
  for (const auto& step : steps) {
    SCOPED_TRACE("command 0x" + std::to_string(step.body[0]));
    EXPECT_EQ(Code(step.body), step.expected);
    if (step.breakEvent) ExpectBreakEvent();
  }
  ExpectNothingMore();
  EXPECT_EQ(emulator_.CommandLog().size(), steps.size());
}

TEST_F(ProtocolEngineTest, SignOnCarriesIdentificationSerialNumberAndText) {
  const Bytes reply = Send({kCmndSignOn});
  ASSERT_EQ(reply.size(), 1u + 15u + 13u);
  EXPECT_EQ(reply[0], kRspSignOn);
  const auto serial = emulator_.SerialBytes();
  // Protocol 1, then per processor boot loader, firmware minor and major, hardware: like a
  // real unit with firmware 7.39, hardware 0 (master) and 1 (slave).
  EXPECT_EQ(Bytes(reply.begin() + 1, reply.begin() + 10), (Bytes{1, 0xFF, 39, 7, 0, 0xFF, 39, 7, 1}));
  EXPECT_EQ(Bytes(reply.begin() + 10, reply.begin() + 16), Bytes(serial.begin(), serial.end()));
  EXPECT_EQ(std::string(reply.begin() + 16, reply.end()), std::string("JTAGICE mkII\0", 13));
  EXPECT_TRUE(emulator_.SignedOn());
}

TEST_F(ProtocolEngineTest, ParametersReadWriteAndRefuse) {
  emulator_.Target().SetTargetVoltageMv(3300);
  EXPECT_EQ(Send({kCmndGetParameter, kParTargetVoltage}), (Bytes{kRspParameter, 0xE4, 0x0C}));
  EXPECT_EQ(Send({kCmndGetParameter, kParJtagId}), (Bytes{kRspParameter, 0x3F, 0x20, 0x70, 0x09}));
  EXPECT_EQ(Send({kCmndGetParameter, kParHwVersion}), (Bytes{kRspParameter, 0, 1}));
  EXPECT_EQ(Send({kCmndGetParameter, kParFwVersion}), (Bytes{kRspParameter, 39, 7, 39, 7}));

  ASSERT_EQ(Code(Concat({kCmndSetParameter, kParDaisyChain}, {1, 2, 3, 4})), kRspOk);
  EXPECT_EQ(Send({kCmndGetParameter, kParDaisyChain}), (Bytes{kRspParameter, 1, 2, 3, 4}));
  ASSERT_EQ(Code({kCmndSetParameter, kParResetOption, 1}), kRspOk);
  EXPECT_EQ(emulator_.Parameter(kParResetOption), Bytes{1});

  struct Refusal {
    Bytes body;
    uint8_t expected;
  };
  const std::vector<Refusal> refusals = {
      {{kCmndGetParameter, 0x77}, kRspIllegalParameter},
      {{kCmndSetParameter, 0x77, 0}, kRspIllegalParameter},
      {{kCmndSetParameter, kParTargetVoltage, 0, 0}, kRspIllegalParameter},  // read-only
      {Concat({kCmndSetParameter, kParJtagId}, Le32(1)), kRspIllegalParameter},
      {{kCmndSetParameter, kParDaisyChain, 0}, kRspIllegalValue},  // 4 bytes wide
      {{kCmndSetParameter, kParEmulatorMode, 1, 0}, kRspIllegalValue},
      {{kCmndSetParameter, kParEmulatorMode, 9}, kRspIllegalValue},
      {{kCmndSetParameter, kParTimersRunning, 2}, kRspIllegalValue},
      {{kCmndGetParameter}, kRspFailed},
  };
  for (const auto& refusal : refusals) EXPECT_EQ(Code(refusal.body), refusal.expected);
}

// Which memory type works in which state of the target.
TEST_F(ProtocolEngineTest, MemoryTypesFollowTheTargetState) {
  enum class State { Stopped, Running, Programming };
  struct Case {
    uint8_t type;
    uint32_t count;
    uint8_t stopped, running, programming;
  };
  constexpr uint8_t kData = kRspMemory;
  constexpr uint8_t kState = kRspIllegalMcuState;
  const std::vector<Case> cases = {
      {kMemSram, 32, kData, kState, kState},
      {kMemEeprom, 4, kData, kState, kState},
      {kMemSpm, 16, kData, kState, kState},
      {kMemFlashPage, 256, kState, kState, kData},
      {kMemEepromPage, 8, kState, kState, kData},
      {kMemFuseBits, 3, kState, kState, kData},
      {kMemLockBits, 1, kState, kState, kData},
      {kMemSignature, 3, kState, kState, kData},
      {kMemOsccal, 4, kState, kState, kData},
      {0x30, 1, kRspIllegalMemoryType, kRspIllegalMemoryType, kRspIllegalMemoryType},
  };
  for (State state : {State::Stopped, State::Running, State::Programming}) {
    if (state == State::Running) StartRunning();
    if (state == State::Programming) EnterProgramming();
    for (const auto& c : cases) {
      SCOPED_TRACE("type 0x" + std::to_string(c.type) + " state " + std::to_string(static_cast<int>(state)));
      const uint8_t expected = state == State::Stopped   ? c.stopped
                               : state == State::Running ? c.running
                                                         : c.programming;
      EXPECT_EQ(Code(ReadMemoryBody(c.type, c.count, 0)), expected);
      if (c.type == kMemSignature || c.type == kMemOsccal) continue;
      const uint8_t written = expected == kData ? kRspOk : expected;
      EXPECT_EQ(Code(WriteMemoryBody(c.type, 0, Bytes(c.count, 0xFF))), written);
    }
  }
}

TEST_F(ProtocolEngineTest, RangesAndPagesAreChecked) {
  const auto& profile = DefaultDeviceProfile();
  EXPECT_EQ(Code(ReadMemoryBody(kMemSram, 2, profile.DataSpaceSize() - 1)), kRspIllegalMemoryRange);
  EXPECT_EQ(Code(ReadMemoryBody(kMemSpm, 1, profile.flashSize)), kRspIllegalMemoryRange);
  EXPECT_EQ(Code(ReadMemoryBody(kMemSpm, 0xFFFFFFFF, 2)), kRspIllegalMemoryRange);  // no wrap-around
  EnterProgramming();
  struct Case {
    uint8_t type;
    uint32_t count, address;
    uint8_t expected;
  };
  const std::vector<Case> cases = {
      {kMemFlashPage, 256, 0x1FF00, kRspMemory},              // the last page
      {kMemFlashPage, 512, 0x100, kRspMemory},                // whole pages
      {kMemFlashPage, 256, 0x20000, kRspIllegalMemoryRange},  // past the end
      {kMemFlashPage, 256, 0x80, kRspIllegalMemoryRange},     // not aligned
      {kMemFlashPage, 128, 0, kRspIllegalMemoryRange},        // part of a page
      {kMemFlashPage, 0, 0, kRspIllegalMemoryRange},
      {kMemEepromPage, 8, 0xFF8, kRspMemory},
      {kMemEepromPage, 4, 3, kRspMemory},  // EEPROM reads need no whole pages
      {kMemEepromPage, 8, 0x1000, kRspIllegalMemoryRange},
      {kMemFuseBits, 1, 2, kRspMemory},
      {kMemFuseBits, 1, 3, kRspIllegalMemoryRange},
      {kMemLockBits, 2, 0, kRspIllegalMemoryRange},
      {kMemSignature, 4, 0, kRspIllegalMemoryRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type 0x" + std::to_string(c.type) + " at " + std::to_string(c.address));
    EXPECT_EQ(Code(ReadMemoryBody(c.type, c.count, c.address)), c.expected);
  }
  EXPECT_EQ(Code(WriteMemoryBody(kMemSignature, 0, {0x1E})), kRspIllegalMemoryType);
  EXPECT_EQ(Code(WriteMemoryBody(kMemEepromPage, 3, {1, 2, 3, 4})), kRspIllegalMemoryRange);  // writes do
  EXPECT_EQ(Code(Concat(WriteMemoryBody(kMemFuseBits, 0, {0xFF}), {0xAA})), kRspFailed);      // data longer than count
  EXPECT_EQ(Send(ReadMemoryBody(kMemSignature, 3, 0)), (Bytes{kRspMemory, 0x1E, 0x97, 0x02}));
}

TEST_F(ProtocolEngineTest, DescriptorPageSizesGovernThePageRules) {
  auto descriptor = BuildDeviceDescriptorBlock(DefaultDeviceProfile());
  descriptor[descriptor_offset::kFlashPageSize] = 128;
  descriptor[descriptor_offset::kFlashPageSize + 1] = 0;
  descriptor[descriptor_offset::kEepromPageSize] = 4;
  ASSERT_EQ(Code(Concat({kCmndSetDeviceDescriptor}, Bytes(descriptor.begin(), descriptor.end()))), kRspOk);
  EXPECT_EQ(emulator_.DeviceDescriptor(), descriptor);
  EnterProgramming();
  EXPECT_EQ(Code(ReadMemoryBody(kMemFlashPage, 128, 0x80)), kRspMemory);
  EXPECT_EQ(Code(ReadMemoryBody(kMemEepromPage, 4, 4)), kRspMemory);
  EXPECT_EQ(Code(Concat({kCmndSetDeviceDescriptor}, Bytes(297, 0))), kRspFailed);  // one byte short
}

TEST_F(ProtocolEngineTest, FlashProgrammingOnlyClearsBitsUntilAChipErase) {
  EnterProgramming();
  ASSERT_EQ(Code(WriteMemoryBody(kMemFlashPage, 0x100, Bytes(256, 0x0F))), kRspOk);
  ASSERT_EQ(Code(WriteMemoryBody(kMemFlashPage, 0x100, Bytes(256, 0x3C))), kRspOk);
  EXPECT_EQ(Send(ReadMemoryBody(kMemFlashPage, 256, 0x100)), Concat({kRspMemory}, Bytes(256, 0x0C)));
  ASSERT_EQ(Code({kCmndChipErase}), kRspOk);
  EXPECT_EQ(Send(ReadMemoryBody(kMemFlashPage, 256, 0x100)), Concat({kRspMemory}, Bytes(256, 0xFF)));
}

TEST_F(ProtocolEngineTest, EepromFusesAndLockFollowTheirOwnRules) {
  EnterProgramming();
  ASSERT_EQ(Code(WriteMemoryBody(kMemEepromPage, 8, Bytes(8, 0x12))), kRspOk);
  ASSERT_EQ(Code(WriteMemoryBody(kMemEepromPage, 8, Bytes(8, 0x34))), kRspOk);  // replaced, not merged
  EXPECT_EQ(Send(ReadMemoryBody(kMemEepromPage, 8, 8)), Concat({kRspMemory}, Bytes(8, 0x34)));
  ASSERT_EQ(Code(WriteMemoryBody(kMemFuseBits, 1, {0x19})), kRspOk);
  ASSERT_EQ(Code(WriteMemoryBody(kMemFuseBits, 1, {0x99})), kRspOk);
  EXPECT_EQ(Send(ReadMemoryBody(kMemFuseBits, 3, 0)), (Bytes{kRspMemory, 0xE1, 0x99, 0xFD}));
  ASSERT_EQ(Code(WriteMemoryBody(kMemLockBits, 0, {0xFC})), kRspOk);
  ASSERT_EQ(Code(WriteMemoryBody(kMemLockBits, 0, {0xFF})), kRspOk);  // bits only get programmed
  EXPECT_EQ(emulator_.Target().ReadByte(TargetMemory::Lock, 0), 0xFC);
  ASSERT_EQ(Code({kCmndChipErase}), kRspOk);
  EXPECT_EQ(emulator_.Target().ReadByte(TargetMemory::Lock, 0), 0xFF);
  EXPECT_EQ(emulator_.Target().ReadByte(TargetMemory::Eeprom, 8), 0xFF);
}

TEST_F(ProtocolEngineTest, ChipEraseKeepsEepromWhenEesaveIsProgrammed) {
  auto& target = emulator_.Target();
  target.WriteByte(TargetMemory::Eeprom, 0, 0x42);
  target.WriteByte(TargetMemory::Fuses, 1, 0x91);  // EESAVE (bit 3) programmed
  EnterProgramming();
  ASSERT_EQ(Code({kCmndChipErase}), kRspOk);
  EXPECT_EQ(target.ReadByte(TargetMemory::Eeprom, 0), 0x42);
  target.WriteByte(TargetMemory::Fuses, 1, 0x99);
  ASSERT_EQ(Code({kCmndChipErase}), kRspOk);
  EXPECT_EQ(target.ReadByte(TargetMemory::Eeprom, 0), 0xFF);
  EXPECT_EQ(Code({kCmndLeaveProgMode}), kRspOk);
  EXPECT_EQ(Code({kCmndChipErase}), kRspIllegalMcuState);
}

TEST_F(ProtocolEngineTest, LockBitsStopProgrammingAndThenVerification) {
  auto& target = emulator_.Target();
  target.Write(TargetMemory::Flash, 0, Bytes(256, 0x55));
  target.Write(TargetMemory::Eeprom, 0, Bytes(8, 0x66));
  EnterProgramming();
  ASSERT_EQ(Code(WriteMemoryBody(kMemLockBits, 0, {0xFE})), kRspOk);  // LB1: no further programming
  EXPECT_EQ(Code(WriteMemoryBody(kMemFlashPage, 0, Bytes(256, 0x00))), kRspOk);
  EXPECT_EQ(Code(WriteMemoryBody(kMemEepromPage, 0, Bytes(8, 0x00))), kRspOk);
  EXPECT_EQ(Code(WriteMemoryBody(kMemFuseBits, 0, {0x00})), kRspOk);
  EXPECT_EQ(Send(ReadMemoryBody(kMemFlashPage, 256, 0)), Concat({kRspMemory}, Bytes(256, 0x55)));
  EXPECT_EQ(Send(ReadMemoryBody(kMemEepromPage, 8, 0)), Concat({kRspMemory}, Bytes(8, 0x66)));
  EXPECT_EQ(target.ReadByte(TargetMemory::Fuses, 0), 0xE1);

  ASSERT_EQ(Code(WriteMemoryBody(kMemLockBits, 0, {0xFC})), kRspOk);  // LB1 and LB2: no verification
  EXPECT_EQ(Send(ReadMemoryBody(kMemFlashPage, 256, 0)), Concat({kRspMemory}, Bytes(256, 0xFF)));
  EXPECT_EQ(Send(ReadMemoryBody(kMemEepromPage, 8, 0)), Concat({kRspMemory}, Bytes(8, 0xFF)));
  EXPECT_EQ(Send(ReadMemoryBody(kMemSignature, 3, 0)), (Bytes{kRspMemory, 0x1E, 0x97, 0x02}));

  ASSERT_EQ(Code({kCmndChipErase}), kRspOk);  // the way out
  ASSERT_EQ(Code(WriteMemoryBody(kMemFlashPage, 0, Bytes(256, 0x12))), kRspOk);
  EXPECT_EQ(Send(ReadMemoryBody(kMemFlashPage, 256, 0)), Concat({kRspMemory}, Bytes(256, 0x12)));
}

TEST_F(ProtocolEngineTest, DebugMemoryWritesReplaceBytes) {
  ASSERT_EQ(Code(WriteMemoryBody(kMemSpm, 0x10, {0x00, 0x11})), kRspOk);
  ASSERT_EQ(Code(WriteMemoryBody(kMemSpm, 0x10, {0xF0, 0xFF})), kRspOk);
  EXPECT_EQ(Send(ReadMemoryBody(kMemSpm, 2, 0x10)), (Bytes{kRspMemory, 0xF0, 0xFF}));
  ASSERT_EQ(Code(WriteMemoryBody(kMemSram, 30, {0xAB, 0xCD})), kRspOk);
  EXPECT_EQ(emulator_.Target().Register(31), 0xCD);
  ASSERT_EQ(Code(WriteMemoryBody(kMemEeprom, 0xFFF, {0x77})), kRspOk);
  EXPECT_EQ(Send(ReadMemoryBody(kMemEeprom, 1, 0xFFF)), (Bytes{kRspMemory, 0x77}));
}

// The emulator knows the part only from the descriptor it was given. SPH and SPL given as data
// addresses (0x5E, 0x5D, where the unit takes I/O addresses) hand the host the emulator's working
// stack pointer instead of the program's; a wrong EECR or OCD register gives wrong bytes too, and
// a register the read mask leaves out (UDR0) is not read.
TEST_F(ProtocolEngineTest, TheEmulatorWorksWithTheDescriptorItWasGiven) {
  const auto give = [&](const std::array<uint8_t, kDeviceDescriptorBlockSize>& block) {
    return Code(Concat({kCmndSetDeviceDescriptor}, Bytes(block.begin(), block.end())));
  };
  const auto right = BuildDeviceDescriptorBlock(DefaultDeviceProfile());  // the ATmega128: SP at 0x5D, 0x5E
  ASSERT_EQ(Code(WriteMemoryBody(kMemSram, 0x5D, {0xF0, 0x10})), kRspOk);
  EXPECT_EQ(Send(ReadMemoryBody(kMemSram, 2, 0x5D)), (Bytes{kRspMemory, 0xF0, 0x10}));
  ASSERT_EQ(Code(WriteMemoryBody(kMemEeprom, 0x10, {0x5A})), kRspOk);

  auto dataAddresses = right;
  dataAddresses[descriptor_offset::kSphAddress] = 0x5E;
  dataAddresses[descriptor_offset::kSplAddress] = 0x5D;
  ASSERT_EQ(give(dataAddresses), kRspOk);
  EXPECT_EQ(Send(ReadMemoryBody(kMemSram, 2, 0x5D)), (Bytes{kRspMemory, 0xEE, 0x10}));
  ASSERT_EQ(Code(WriteMemoryBody(kMemSram, 0x5D, {0x00, 0x08})), kRspOk);  // lost
  ASSERT_EQ(give(right), kRspOk);
  EXPECT_EQ(Send(ReadMemoryBody(kMemSram, 2, 0x5D)), (Bytes{kRspMemory, 0xF0, 0x10}));

  auto eecrAsData = right;
  eecrAsData[descriptor_offset::kEecrAddress] = 0x3C;
  ASSERT_EQ(give(eecrAsData), kRspOk);
  EXPECT_EQ(Send(ReadMemoryBody(kMemEeprom, 1, 0x10)), (Bytes{kRspMemory, 0xFF}));

  auto otherOcdr = right;
  otherOcdr[descriptor_offset::kIdrAddress] = 0x31;
  ASSERT_EQ(give(otherOcdr), kRspOk);
  EXPECT_EQ(Send(ReadMemoryBody(kMemSram, 2, 0x5D)), (Bytes{kRspMemory, 0xFF, 0xFF}));

  ASSERT_EQ(give(right), kRspOk);
  EXPECT_EQ(Send(ReadMemoryBody(kMemEeprom, 1, 0x10)), (Bytes{kRspMemory, 0x5A}));
  emulator_.Target().Write(TargetMemory::Data, 0x2C, Bytes{0x41});  // a received byte in UDR0
  EXPECT_EQ(Send(ReadMemoryBody(kMemSram, 1, 0x2C)), (Bytes{kRspMemory, 0x00}));
  EXPECT_EQ(Send(ReadMemoryBody(kMemSram, 1, 0x3B)), (Bytes{kRspMemory, 0x00}));  // PORTA is read
  emulator_.Target().Write(TargetMemory::Data, 0x3B, Bytes{0x3C});
  EXPECT_EQ(Send(ReadMemoryBody(kMemSram, 1, 0x3B)), (Bytes{kRspMemory, 0x3C}));
}

// A fresh emulator, as a host finds it after plugging in: no mode, no descriptor.
class FreshEmulatorTest : public EmulatorFixture {
 protected:
  FreshEmulatorTest() : EmulatorFixture({}, false) {}
};

TEST_F(FreshEmulatorTest, TargetCommandsWaitForJtagModeAndLayoutCommandsForTheDescriptor) {
  EXPECT_EQ(Send({kCmndGetParameter, kParEmulatorMode}), (Bytes{kRspParameter, kModeUnknown}));
  const Bytes descriptor = Concat({kCmndSetDeviceDescriptor}, [] {
    const auto block = BuildDeviceDescriptorBlock(DefaultDeviceProfile());
    return Bytes(block.begin(), block.end());
  }());
  const Bytes layoutCommands[] = {
      ReadMemoryBody(kMemSram, 1, 0x100),
      WriteMemoryBody(kMemSram, 0x100, {1}),
      ReadMemoryBody(kMemEeprom, 1, 0),
      ReadMemoryBody(kMemSpm, 2, 0),
      {kCmndReadPc},
      Concat({kCmndWritePc}, Le32(0)),
      {kCmndGo},
      {kCmndSingleStep, 1, 1},
      {kCmndForcedStop, 1},
      {kCmndReset, 1},
      Concat({kCmndRunToAddress}, Le32(0x10)),
      Concat(Concat({kCmndSetBreak, kBreakTypeProgram, 1}, Le32(0x10)), {kBreakModeProgram}),
      Concat({kCmndClearBreak, 1}, Le32(0x10))};
  const auto expectRefused = [&](uint8_t code) {
    for (const Bytes& body : layoutCommands) {
      SCOPED_TRACE("command 0x" + std::to_string(body[0]));
      EXPECT_EQ(Code(body), code);
    }
  };
  // Without a mode nothing reaches the target, and the daisy chain means nothing.
  expectRefused(kRspIllegalEmulatorMode);
  EXPECT_EQ(Code({kCmndGetParameter, kParJtagId}), kRspIllegalEmulatorMode);
  EXPECT_EQ(Code({kCmndSetParameter, kParDaisyChain, 0, 0, 0, 0}), kRspIllegalEmulatorMode);
  EXPECT_EQ(Code({kCmndGetParameter, kParDaisyChain}), kRspIllegalEmulatorMode);
  EXPECT_EQ(Code({kCmndEnterProgMode}), kRspIllegalEmulatorMode);

  // JTAG mode: the connect order (programming mode, lock and fuses) works before the
  // descriptor; what needs the part's layout does not.
  ASSERT_EQ(Code({kCmndSetParameter, kParEmulatorMode, kModeJtag}), kRspOk);
  EXPECT_EQ(Code({kCmndSetParameter, kParDaisyChain, 0, 0, 0, 0}), kRspOk);
  EXPECT_EQ(Code({kCmndGetParameter, kParJtagId}), kRspParameter);
  expectRefused(kRspFailed);
  EnterProgramming();
  EXPECT_EQ(Code(ReadMemoryBody(kMemLockBits, 1, 0)), kRspMemory);
  EXPECT_EQ(Code(ReadMemoryBody(kMemFuseBits, 1, 1)), kRspMemory);
  EXPECT_EQ(Code(WriteMemoryBody(kMemFuseBits, 1, {0x19})), kRspOk);
  EXPECT_EQ(Code(ReadMemoryBody(kMemFlashPage, 256, 0)), kRspFailed);
  EXPECT_EQ(Code(WriteMemoryBody(kMemEepromPage, 0, Bytes(8, 0))), kRspFailed);
  LeaveProgramming();
  ASSERT_EQ(Code({kCmndSetParameter, kParJtagClock, kDebugClockAt1Mhz}), kRspOk);
  ASSERT_EQ(Code(descriptor), kRspOk);
  EXPECT_EQ(Code(ReadMemoryBody(kMemSram, 1, 0x100)), kRspMemory);
  EXPECT_EQ(Code({kCmndGo}), kRspOk);

  // Another mode refuses the daisy chain again; a new USB session starts without a mode.
  ASSERT_EQ(Code({kCmndForcedStop, 1}), kRspOk);
  ExpectBreakEvent();
  ASSERT_EQ(Code({kCmndSetParameter, kParEmulatorMode, kModeSpi}), kRspOk);
  EXPECT_EQ(Code({kCmndSetParameter, kParDaisyChain, 0, 0, 0, 0}), kRspIllegalEmulatorMode);
  emulator_.SetPlugged(false);
  emulator_.SetPlugged(true);
  EXPECT_EQ(emulator_.EmulatorMode(), kModeUnknown);
  EXPECT_FALSE(emulator_.DeviceDescriptor().has_value());
}

// As on a board with JTAG disabled: once the fuses take effect (leaving programming mode),
// nothing reaches the target over JTAG until the chip is reset to its factory state.
TEST_F(ProtocolEngineTest, JtagenOffLocksTheTargetOutWhenProgrammingModeIsLeft) {
  EnterProgramming();
  ASSERT_EQ(Code(WriteMemoryBody(kMemFuseBits, 1, {0xD9})), kRspOk);  // JTAGEN unprogrammed
  EXPECT_EQ(Code(ReadMemoryBody(kMemFuseBits, 1, 1)), kRspMemory) << "still in programming mode";
  EXPECT_FALSE(emulator_.LockedOut());
  LeaveProgramming();
  EXPECT_TRUE(emulator_.LockedOut());
  EXPECT_EQ(Code({kCmndGetParameter, kParJtagId}), kRspIllegalJtagId);
  EXPECT_EQ(Code({kCmndEnterProgMode}), kRspIllegalJtagId);
  EXPECT_EQ(Code(ReadMemoryBody(kMemSram, 1, 0x100)), kRspIllegalJtagId);
  EXPECT_EQ(Code({kCmndGo}), kRspIllegalJtagId);
  EXPECT_EQ(Send({kCmndGetParameter, kParTargetVoltage}).at(0), kRspParameter) << "the emulator still measures";
  emulator_.SetPlugged(false);  // a power cycle does not help
  emulator_.SetPlugged(true);
  emulator_.PrepareSession();
  EXPECT_EQ(Code({kCmndEnterProgMode}), kRspIllegalJtagId);
  ASSERT_TRUE(emulator_.FactoryReset());
  EXPECT_FALSE(emulator_.LockedOut());
  EnterProgramming();
  EXPECT_EQ(Send(ReadMemoryBody(kMemFuseBits, 3, 0)), (Bytes{kRspMemory, 0xE1, 0x99, 0xFD}));
}

TEST(ProtocolEngineBoard, AClockSourceTheBoardLacksLocksTheTargetOut) {
  EXPECT_EQ(ParseBoardClocks("internal"), 0);
  EXPECT_EQ(ParseBoardClocks("crystal,external-clock"),
            BoardClockBit(ClockSource::Crystal) | BoardClockBit(ClockSource::ExternalClock));
  EXPECT_FALSE(ParseBoardClocks("quartz").has_value());
  struct Case {
    uint8_t lowFuse;
    std::optional<uint8_t> board;
    bool lockedOut;
  };
  const Case cases[] = {{0xE4, std::nullopt, false},  // the internal 8 MHz oscillator: always there
                        {0xEF, std::nullopt, true},   // a crystal on the factory board
                        {0xEF, BoardClockBit(ClockSource::Crystal), false},
                        {0xE0, BoardClockBit(ClockSource::Crystal), true},  // external clock
                        {0xE0, BoardClockBit(ClockSource::ExternalClock), false},
                        {0xE5, BoardClockBit(ClockSource::ExternalClock), true}};  // external RC
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lowFuse);
    EmulatorOptions options;
    options.boardClocks = c.board;
    SimulatedEmulator emulator(options);
    emulator.PrepareSession();
    emulator.HostWrite(EncodeFrame(1, Bytes{kCmndEnterProgMode}));
    emulator.HostWrite(EncodeFrame(2, WriteMemoryBody(kMemFuseBits, 0, {c.lowFuse})));
    emulator.HostWrite(EncodeFrame(3, Bytes{kCmndLeaveProgMode}));
    EXPECT_EQ(emulator.LockedOut(), c.lockedOut);
  }
}

TEST_F(ProtocolEngineTest, EmulatorModeAndTargetPowerGateTheTarget) {
  ASSERT_EQ(Code({kCmndSetParameter, kParEmulatorMode, kModeSpi}), kRspOk);
  EXPECT_EQ(Code(ReadMemoryBody(kMemSram, 1, 0)), kRspIllegalEmulatorMode);
  EXPECT_EQ(Code({kCmndGetParameter, kParJtagId}), kRspIllegalEmulatorMode);
  EnterProgramming();  // ISP programming works
  LeaveProgramming();
  ASSERT_EQ(Code({kCmndSetParameter, kParEmulatorMode, kModeDebugWire}), kRspOk);
  EXPECT_EQ(Code({kCmndEnterProgMode}), kRspIllegalEmulatorMode);
  ASSERT_EQ(Code({kCmndSetParameter, kParEmulatorMode, kModeJtag}), kRspOk);

  emulator_.Target().SetTargetVoltageMv(0);
  EXPECT_EQ(Code(ReadMemoryBody(kMemSram, 1, 0)), kRspNoTargetPower);
  EXPECT_EQ(Code({kCmndEnterProgMode}), kRspNoTargetPower);
  EXPECT_EQ(Send({kCmndGetParameter, kParTargetVoltage}), (Bytes{kRspParameter, 0, 0}));
  emulator_.Target().SetTargetVoltageMv(5000);
  emulator_.Target().SetJtagId(0xFFFFFFFF);  // nothing answers on the chain
  EXPECT_EQ(Code({kCmndReadPc}), kRspIllegalJtagId);
}

// In a session the mode waits for the target to stop; a replugged emulator has no session
// with the target yet and takes its mode, after which programming mode stops the target.
TEST_F(ProtocolEngineTest, AReplugTakesItsModeWhileTheTargetRunsOn) {
  StartRunning();
  EXPECT_EQ(Code({kCmndSetParameter, kParEmulatorMode, kModeJtag}), kRspIllegalMcuState);
  emulator_.SetPlugged(false);
  emulator_.SetPlugged(true);
  ASSERT_EQ(emulator_.McuState(), kMcuRunning);
  EXPECT_EQ(Code({kCmndForcedStop, 1}), kRspIllegalEmulatorMode);
  ASSERT_EQ(Code({kCmndSetParameter, kParEmulatorMode, kModeJtag}), kRspOk);
  EnterProgramming();
  LeaveProgramming();
  EXPECT_EQ(emulator_.McuState(), kMcuStopped);
}

TEST_F(ProtocolEngineTest, ExecutionControlMovesTheProgramCounterAndReportsStops) {
  ASSERT_EQ(Code(Concat({kCmndWritePc}, Le32(0x1234))), kRspOk);
  EXPECT_EQ(Send({kCmndReadPc}), (Bytes{kRspPc, 0x34, 0x12, 0, 0}));
  EXPECT_EQ(Code(Concat({kCmndWritePc}, Le32(0x10000))), kRspIllegalValue);  // 64 Ki words of flash

  ASSERT_EQ(Code({kCmndSingleStep, 1, 1}), kRspOk);
  EXPECT_EQ(ExpectBreakEvent(), (Bytes{kEvtBreak, 0x35, 0x12, 0, 0, kBreakCauseUnspecified}));

  StartRunning();
  EXPECT_EQ(emulator_.McuState(), kMcuRunning);
  for (const Bytes& refused : {Bytes{kCmndGo}, Bytes{kCmndSingleStep, 1, 1}, Bytes{kCmndReadPc},
                               Concat({kCmndWritePc}, Le32(0)), ReadMemoryBody(kMemSram, 1, 0)}) {
    EXPECT_EQ(Code(refused), kRspIllegalMcuState);
  }
  ASSERT_EQ(Code({kCmndForcedStop, 1}), kRspOk);
  EXPECT_EQ(ExpectBreakEvent(), (Bytes{kEvtBreak, 0x35, 0x12, 0, 0, kBreakCauseUnspecified}));
  EXPECT_EQ(emulator_.McuState(), kMcuStopped);

  StartRunning();
  ASSERT_EQ(Code({kCmndReset, 1}), kRspOk);
  EXPECT_EQ(ExpectBreakEvent(), (Bytes{kEvtBreak, 0, 0, 0, 0, kBreakCauseUnspecified}));
  EXPECT_EQ(emulator_.Target().ProgramCounter(), 0u);
  ExpectNothingMore();
}

TEST_F(ProtocolEngineTest, RunToAddressStopsThereAfterTheOk) {
  ASSERT_EQ(Code(Concat({kCmndRunToAddress}, Le32(0x200))), kRspOk);
  EXPECT_EQ(ExpectBreakEvent(), (Bytes{kEvtBreak, 0x00, 0x02, 0, 0, kBreakCauseProgram}));
  EXPECT_EQ(emulator_.McuState(), kMcuStopped);
  EXPECT_EQ(emulator_.Target().ProgramCounter(), 0x200u);

  emulator_.SetRunToDelay(10s);
  ASSERT_EQ(Code(Concat({kCmndRunToAddress}, Le32(0x300))), kRspOk);
  EXPECT_EQ(Code({kCmndReadPc}), kRspIllegalMcuState);  // still on its way
  ASSERT_EQ(Code({kCmndForcedStop, 1}), kRspOk);
  EXPECT_EQ(ExpectBreakEvent(), (Bytes{kEvtBreak, 0x00, 0x02, 0, 0, kBreakCauseUnspecified}));
  ExpectNothingMore();
}

// Reset flag 2 runs the target from its reset vector to the program entry point (word
// address, as the PC) and stops there: the break event comes on arrival, after the OK.
TEST_F(ProtocolEngineTest, ResetToTheEntryPointStopsThere) {
  for (const uint32_t entry : {0x0123u, 0u}) {
    SCOPED_TRACE(entry);
    ASSERT_EQ(Code(Concat({kCmndSetParameter, kParProgramEntryPoint}, Le32(entry))), kRspOk);
    ASSERT_EQ(Code({kCmndReset, kResetToEntryPoint}), kRspOk);
    EXPECT_EQ(ExpectBreakEvent(), Concat({kEvtBreak}, Concat(Le32(entry), {kBreakCauseProgram})));
    EXPECT_EQ(emulator_.McuState(), kMcuStopped);
    EXPECT_EQ(Send({kCmndReadPc}), Concat({kRspPc}, Le32(entry)));
    ExpectNothingMore();
  }
  ASSERT_EQ(Code(Concat({kCmndSetParameter, kParProgramEntryPoint}, Le32(0x10000))), kRspOk);
  EXPECT_EQ(Code({kCmndReset, kResetToEntryPoint}), kRspIllegalValue) << "beyond the flash";
}

TEST_F(ProtocolEngineTest, TheTargetCanStopByItself) {
  StartRunning();
  emulator_.SendBreakEvent(0x77, kBreakCauseData);
  EXPECT_EQ(ExpectBreakEvent(), (Bytes{kEvtBreak, 0x77, 0, 0, 0, kBreakCauseData}));
  EXPECT_EQ(Send({kCmndGetParameter, kParBreakCause}), (Bytes{kRspParameter, kBreakCauseData}));
  EXPECT_EQ(Send({kCmndReadPc}), (Bytes{kRspPc, 0x77, 0, 0, 0}));
}

TEST_F(ProtocolEngineTest, ProgrammingModeComesAndGoesWithAReset) {
  ASSERT_EQ(Code(Concat({kCmndWritePc}, Le32(0x80))), kRspOk);
  StartRunning();
  EnterProgramming();  // holds the running target in reset
  EXPECT_EQ(emulator_.McuState(), kMcuProgramming);
  EXPECT_EQ(Send({kCmndGetParameter, kParMcuState}), (Bytes{kRspParameter, kMcuProgramming}));
  EXPECT_EQ(Code({kCmndGo}), kRspIllegalMcuState);
  EXPECT_EQ(Code({kCmndForcedStop, 1}), kRspIllegalMcuState);
  EnterProgramming();  // again: still fine
  LeaveProgramming();
  EXPECT_EQ(emulator_.McuState(), kMcuStopped);
  EXPECT_EQ(Send({kCmndReadPc}), (Bytes{kRspPc, 0, 0, 0, 0}));
  LeaveProgramming();  // without having entered: nothing to do
}

Bytes SetBreak(uint8_t type, uint8_t number, uint32_t address, uint8_t mode) {
  return Concat(Concat({kCmndSetBreak, type, number}, Le32(address)), {mode});
}
Bytes ClearBreak(uint8_t number, uint32_t address) { return Concat({kCmndClearBreak, number}, Le32(address)); }

// A part whose debug unit takes software breakpoints, with the ATmega128's 64 Ki words of flash.
class SoftwareBreakpointPartTest : public EmulatorFixture {
 protected:
  SoftwareBreakpointPartTest() : EmulatorFixture(Options()) {}
  static EmulatorOptions Options() {
    EmulatorOptions options;
    options.target = TargetKind::MemoryOnly;
    options.profile = FindDeviceProfile("ATmega1281");
    return options;
  }
};

// The user guide says only that the ATmega128 takes no BREAK: modelled as the worse case,
// a breakpoint without a slot accepted and never stopping the target.
TEST_F(ProtocolEngineTest, TheAtmega128AcceptsABreakpointWithoutASlotThatNeverStops) {
  EXPECT_EQ(Code(SetBreak(kBreakTypeProgram, 0, 0x200, kBreakModeProgram)), kRspOk);
  EXPECT_TRUE(emulator_.Breakpoints().empty());
  EXPECT_EQ(Code(SetBreak(kBreakTypeProgram, 1, 0x200, kBreakModeProgram)), kRspOk);
  EXPECT_EQ(emulator_.Breakpoints().size(), 1u);
}

// A memory-only target runs no code: the first run with a breakpoint says so, and why, once.
TEST_F(ProtocolEngineTest, AMemoryOnlyTargetSaysOnceThatItsBreakpointsNeverHit) {
  ::testing::internal::CaptureStderr();
  const auto stop = [&] {
    ASSERT_EQ(Code({kCmndForcedStop, 1}), kRspOk);
    ExpectBreakEvent();
  };
  StartRunning();  // no breakpoint: nothing to say
  stop();
  ASSERT_EQ(Code(SetBreak(kBreakTypeProgram, 1, 0x100, kBreakModeProgram)), kRspOk);
  StartRunning();
  stop();
  StartRunning();
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string expected = std::string("the target is memory only (") + MemoryOnlyReason(DefaultDeviceProfile()) +
                               "): it runs no code, so its breakpoints never hit";
  const size_t first = said.find(expected);
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find(expected, first + 1), std::string::npos) << said;
}

TEST_F(SoftwareBreakpointPartTest, BreakpointSlotsAndUnnumberedBreakpoints) {
  EXPECT_EQ(Code(SetBreak(kBreakTypeProgram, 1, 0x100, kBreakModeProgram)), kRspOk);
  EXPECT_EQ(Code(SetBreak(kBreakTypeData, 2, 0x150, kBreakModeWrite)), kRspOk);
  EXPECT_EQ(Code(SetBreak(kBreakTypeProgram, 0, 0x200, kBreakModeProgram)), kRspOk);
  EXPECT_EQ(Code(SetBreak(kBreakTypeProgram, 0, 0x208, kBreakModeProgram)), kRspOk);
  struct Refusal {
    Bytes body;
    uint8_t expected;
  };
  const std::vector<Refusal> refusals = {
      {SetBreak(kBreakTypeProgram, 1, 0x300, kBreakModeProgram), kRspIllegalBreakpoint},  // slot in use
      {SetBreak(kBreakTypeData, 0, 0x150, kBreakModeRead), kRspIllegalBreakpoint},        // data needs a slot
      {SetBreak(kBreakTypeProgram, 5, 0x300, kBreakModeProgram), kRspIllegalBreakpoint},
      {SetBreak(7, 3, 0x300, kBreakModeProgram), kRspIllegalBreakpoint},
      {SetBreak(kBreakTypeData, 3, 0x150, 9), kRspIllegalValue},
      {SetBreak(kBreakTypeData, 3, 0x10000, kBreakModeRead), kRspIllegalValue},  // beyond the data space
      // Program breakpoints count words, as the program counter: 64 Ki words of flash.
      {SetBreak(kBreakTypeProgram, 3, 0x10000, kBreakModeProgram), kRspIllegalValue},
      {ClearBreak(3, 0), kRspIllegalBreakpoint},  // free slot
      {ClearBreak(5, 0), kRspIllegalBreakpoint},
  };
  for (const auto& refusal : refusals) EXPECT_EQ(Code(refusal.body), refusal.expected);
  EXPECT_EQ(emulator_.Breakpoints().size(), 4u);

  EXPECT_EQ(Code(ClearBreak(1, 0)), kRspOk);
  EXPECT_EQ(Code(ClearBreak(2, 0x150)), kRspOk);
  EXPECT_EQ(Code(ClearBreak(0, 0x200)), kRspOk);
  EXPECT_EQ(Code(ClearBreak(0, 0x200)), kRspOk);  // already gone: still the wanted state
  const auto left = emulator_.Breakpoints();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].address, 0x208u);

  StartRunning();
  EXPECT_EQ(Code(SetBreak(kBreakTypeProgram, 1, 0x100, kBreakModeProgram)), kRspIllegalMcuState);
  ASSERT_EQ(Code({kCmndForcedStop, 1}), kRspOk);
  ExpectBreakEvent();
  ASSERT_EQ(Code({kCmndSignOn}), kRspSignOn);  // a new session starts clean
  EXPECT_TRUE(emulator_.Breakpoints().empty());
}

TEST_F(ProtocolEngineTest, BadFramesAreDroppedAndCounted) {
  const Bytes good = EncodeFrame(7, Bytes{kCmndReadPc});
  Bytes badCrc = good;
  badCrc.back() ^= 0x01;
  Bytes badStart = good;
  badStart[0] = 0x1C;
  Bytes badToken = EncodeFrame(7, Bytes{kCmndReadPc});
  badToken[7] = 0x0F;  // CRC recomputed below so that only the token is wrong
  {
    const uint16_t crc = FrameCrc(std::span(badToken).first(badToken.size() - 2));
    badToken[badToken.size() - 2] = static_cast<uint8_t>(crc);
    badToken[badToken.size() - 1] = static_cast<uint8_t>(crc >> 8);
  }
  Bytes withTrailingByte = good;
  withTrailingByte.insert(withTrailingByte.end() - 2, 0x00);  // size field says 1, 2 arrived
  {
    const uint16_t crc = FrameCrc(std::span(withTrailingByte).first(withTrailingByte.size() - 2));
    withTrailingByte[withTrailingByte.size() - 2] = static_cast<uint8_t>(crc);
    withTrailingByte[withTrailingByte.size() - 1] = static_cast<uint8_t>(crc >> 8);
  }
  const Bytes longer = EncodeFrame(7, ReadMemoryBody(kMemSram, 4, 0));
  const Bytes truncated(longer.begin(), longer.end() - 3);
  const Bytes tooShort(good.begin(), good.begin() + 10);
  for (const Bytes& bad : {badCrc, badStart, badToken, withTrailingByte, truncated, tooShort}) emulator_.HostWrite(bad);
  ExpectNothingMore();
  const auto counters = emulator_.Counters();
  EXPECT_EQ(counters.badCrc, 2u);  // the truncated frame fails its CRC
  EXPECT_EQ(counters.badStart, 1u);
  EXPECT_EQ(counters.badToken, 1u);
  EXPECT_EQ(counters.badSize, 1u);
  EXPECT_EQ(counters.tooShort, 1u);
  EXPECT_EQ(counters.Dropped(), 6u);
  EXPECT_EQ(counters.decoded, 0u);
  EXPECT_TRUE(emulator_.CommandLog().empty());

  emulator_.HostWrite(good);
  auto reply = ReceiveFrame(emulator_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sequence, 7);
  EXPECT_EQ(emulator_.Counters().decoded, 1u);
}

TEST_F(ProtocolEngineTest, CommandLogKeepsSequenceAndBody) {
  sequence_ = 41;
  Send({kCmndGetParameter, kParJtagId});
  Send(ReadMemoryBody(kMemSram, 2, 0));
  const auto log = emulator_.CommandLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].sequence, 41);
  EXPECT_EQ(log[0].body, (Bytes{kCmndGetParameter, kParJtagId}));
  EXPECT_EQ(log[1].sequence, 42);
  EXPECT_EQ(log[1].Code(), kCmndReadMemory);
  emulator_.ClearLog();
  EXPECT_TRUE(emulator_.CommandLog().empty());
}

// Only for benchmarks; the times are the part's programming times.
TEST_F(ProtocolEngineTest, RealisticTimingHoldsRepliesForTheProgrammingTime) {
  emulator_.SetRealisticTiming(true);
  EnterProgramming();
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Code(WriteMemoryBody(kMemFlashPage, 0, Bytes(512, 0))), kRspOk);  // two pages
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8ms);
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(Code({kCmndChipErase}), kRspOk);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8ms);
  // Every exchange costs a USB round trip; data shift at the JTAG clock the host set
  // (255: 5.35 MHz / 255, about 21 kHz, so a 256-byte page takes some 100 ms).
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(Code({kCmndGetParameter, kParMcuState}), kRspParameter);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1ms);
  ASSERT_EQ(Code({kCmndSetParameter, kParJtagClock, 255}), kRspOk);
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(Code(ReadMemoryBody(kMemFlashPage, 256, 0)), kRspMemory);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  emulator_.SetRealisticTiming(false);
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(Code(WriteMemoryBody(kMemFlashPage, 0, Bytes(512, 0))), kRspOk);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Sixteen pages in one command take some 100 ms of programming: cut short, the flash holds
// the pages done, the one in progress partly, and the rest as before, as real flash would.
TEST_F(ProtocolEngineTest, PowerLostMidWriteLeavesThePagesNotYetWritten) {
  for (const bool unplug : {true, false}) {
    SCOPED_TRACE(unplug ? "emulator unplugged" : "target supply lost");
    emulator_.SetRealisticTiming(true);
    EnterProgramming();
    emulator_.HostWrite(EncodeFrame(sequence_++, WriteMemoryBody(kMemFlashPage, 0, Bytes(16 * 256, 0x00))));
    std::this_thread::sleep_for(20ms);
    if (unplug) {
      emulator_.SetPlugged(false);
    } else {
      emulator_.Target().SetTargetVoltageMv(0);
    }
    const Bytes flash = emulator_.Target().Read(TargetMemory::Flash, 0, 16 * 256);
    EXPECT_EQ(flash.front(), 0x00) << "the first page was written";
    EXPECT_EQ(flash.back(), 0xFF) << "the last page was not";
    if (unplug) {
      emulator_.SetPlugged(true);
      emulator_.PrepareSession();
    } else {
      emulator_.Target().SetTargetVoltageMv(5000);
      emulator_.DiscardQueuedFrames();
      LeaveProgramming();
    }
    emulator_.SetRealisticTiming(false);
    EnterProgramming();
    ASSERT_EQ(Code({kCmndChipErase}), kRspOk);
    LeaveProgramming();
  }
}

TEST(ProtocolEngineEnvironment, TimingIsAUserSetting) {
  const char* saved = std::getenv(kTimingEnvironmentVariable);
  const std::string before = saved ? saved : "";
  struct Case {
    const char* value;
    bool realistic;
  };
  for (const Case& c : {Case{"realistic", true}, Case{"off", false}, Case{"", false}}) {
    setenv(kTimingEnvironmentVariable, c.value, 1);
    EXPECT_EQ(OptionsFromEnvironment().realisticTiming, c.realistic) << c.value;
  }
  setenv(kTimingEnvironmentVariable, "slow", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(OptionsFromEnvironment().realisticTiming);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("MKII_SIM_TIMING=slow"), std::string::npos);
  if (saved) {
    setenv(kTimingEnvironmentVariable, before.c_str(), 1);
  } else {
    unsetenv(kTimingEnvironmentVariable);
  }
}

TEST(ProtocolEngineProfiles, AnotherPartHasItsOwnSizesAndNoExtendedFuse) {
  EmulatorOptions options;
  options.profile = &RequiredPart("ATmega16");
  ASSERT_NE(options.profile, nullptr);
  SimulatedEmulator emulator(options);
  emulator.PrepareSession();
  emulator.HostWrite(EncodeFrame(1, Bytes{kCmndEnterProgMode}));
  emulator.HostWrite(EncodeFrame(2, ReadMemoryBody(kMemFuseBits, 3, 0)));
  emulator.HostWrite(EncodeFrame(3, ReadMemoryBody(kMemFuseBits, 2, 0)));
  emulator.HostWrite(EncodeFrame(4, ReadMemoryBody(kMemFlashPage, 128, 0x3F80)));
  const std::vector<Bytes> expected = {
      {kRspOk}, {kRspIllegalMemoryRange}, {kRspMemory, 0xE1, 0x99}, Concat({kRspMemory}, Bytes(128, 0xFF))};
  for (const auto& body : expected) {
    auto frame = ReceiveFrame(emulator);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->body, body);
  }
}

// Every part of the part table has a simulated chip: its descriptor is accepted, and it
// answers with its own signature, factory fuses and erased last flash page.
TEST(ProtocolEngineProfiles, EveryPartOfTheTableIsSimulated) {
  for (const DeviceProfile& part : AllDeviceProfiles()) {
    SCOPED_TRACE(std::string(part.name));
    EmulatorOptions options;
    options.profile = &part;
    SimulatedEmulator emulator(options);
    const auto descriptor = BuildDeviceDescriptorBlock(part);
    emulator.HostWrite(EncodeFrame(0, Bytes{kCmndSetParameter, kParEmulatorMode, kModeJtag}));
    if (!part.Has(kInterfaceJtag)) {  // as a board without JTAG: no ID, no programming mode
      emulator.HostWrite(EncodeFrame(1, Bytes{kCmndEnterProgMode}));
      for (uint8_t code : {kRspOk, kRspIllegalJtagId}) {
        auto frame = ReceiveFrame(emulator);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->body, Bytes{code});
      }
      emulator.HostWrite(EncodeFrame(2, Bytes{kCmndSetParameter, kParEmulatorMode, kModeSpi}));
    }
    emulator.HostWrite(EncodeFrame(1, Concat({kCmndSetDeviceDescriptor}, Bytes(descriptor.begin(), descriptor.end()))));
    emulator.HostWrite(EncodeFrame(2, Bytes{kCmndEnterProgMode}));
    emulator.HostWrite(EncodeFrame(3, ReadMemoryBody(kMemSignature, 3, 0)));
    emulator.HostWrite(EncodeFrame(4, ReadMemoryBody(kMemFuseBits, part.FuseCount(), 0)));
    emulator.HostWrite(
        EncodeFrame(5, ReadMemoryBody(kMemFlashPage, part.flashPageSize, part.flashSize - part.flashPageSize)));
    const Bytes factory = Bytes{part.lowFuse, part.highFuse, part.extendedFuse};
    const std::vector<Bytes> expected = {
        {kRspOk},
        {kRspOk},
        {kRspOk},
        Concat({kRspMemory}, Bytes(part.signature.begin(), part.signature.end())),
        Concat({kRspMemory}, Bytes(factory.begin(), factory.begin() + part.FuseCount())),
        Concat({kRspMemory}, Bytes(part.flashPageSize, 0xFF))};
    for (const auto& body : expected) {
      auto frame = ReceiveFrame(emulator);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->body, body);
    }
  }
}

}  // namespace
}  // namespace mkii::sim::testing
