// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated target's CPU core, frame by frame: the stops a program makes by itself and
// their break events, reset, interrupts met by single steps, timers while stopped, and the
// core's memories seen through the memory commands.

#include <gtest/gtest.h>

#include <thread>

#include "sim/chip/data_accesses.h"
#include "tests/sim/emulator_fixture.h"
#include "tests/support/firmware.h"

namespace mkii::sim::testing {
namespace {

using mkii::testing::Firmware;
using mkii::testing::LoadFirmware;

constexpr uint16_t kPortB = 0x38;  // ATmega128 data addresses
constexpr uint16_t kTcnt1Low = 0x4C;
constexpr uint16_t kTccr1b = 0x4E;
constexpr uint16_t kSpl = 0x5D;
constexpr uint16_t kSreg = 0x5F;
constexpr uint32_t kTimer0OverflowVector = 16 * 2;  // word address: two words per vector

Bytes BreakEvent(uint32_t pc, uint8_t cause) { return Concat(Concat({kEvtBreak}, Le32(pc)), {cause}); }

Bytes SetBreak(uint8_t type, uint8_t number, uint32_t address, uint8_t mode) {
  return Concat(Concat({kCmndSetBreak, type, number}, Le32(address)), {mode});
}

class CoreTargetTest : public EmulatorFixture {
 protected:
  void SetUp() override {
    if (!emulator_.Target().ExecutesCode()) GTEST_SKIP() << "no CPU core in this build";
    if (!LoadFirmware("counter")) GTEST_SKIP() << "the AVR toolchain built no test firmware";
  }

  void Load(const std::string& name) {
    auto firmware = LoadFirmware(name);
    ASSERT_TRUE(firmware) << name;
    firmware_ = std::move(*firmware);
    emulator_.Target().Write(TargetMemory::Flash, 0, firmware_.flash);
    // As a host connects: JTAG, then the part's descriptor.
    ASSERT_EQ(Code({kCmndSetParameter, kParEmulatorMode, kModeJtag}), kRspOk);
    const auto block = BuildDeviceDescriptorBlock(emulator_.Profile());
    ASSERT_EQ(Code(Concat({kCmndSetDeviceDescriptor}, Bytes(block.begin(), block.end()))), kRspOk);
  }

  Bytes ReadData(uint32_t address, uint32_t count) {
    const Bytes reply = Send(ReadMemoryBody(kMemSram, count, address));
    return Bytes(reply.begin() + 1, reply.end());
  }
  uint32_t Pc() {
    const Bytes reply = Send({kCmndReadPc});
    return static_cast<uint32_t>(reply.at(1) | reply.at(2) << 8 | reply.at(3) << 16 | reply.at(4) << 24);
  }
  void RunTo(uint32_t word) {
    ASSERT_EQ(Code(Concat({kCmndRunToAddress}, Le32(word))), kRspOk);
    ASSERT_EQ(ExpectBreakEvent(), BreakEvent(word, kBreakCauseProgram));
  }
  void Step() {
    ASSERT_EQ(Code({kCmndSingleStep, 1, 1}), kRspOk);
    ExpectBreakEvent();
  }

  Firmware firmware_;
};

TEST_F(CoreTargetTest, EachStopByItselfComesWithItsProgramCounterAndCause) {
  ASSERT_NO_FATAL_FAILURE(Load("stops"));
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(Code(SetBreak(kBreakTypeData, 1, kPortB, kBreakModeWrite)), kRspOk);  // an I/O register
  ASSERT_EQ(Code({kCmndGo}), kRspOk);
  EXPECT_EQ(ExpectBreakEvent(), BreakEvent(firmware_.Word("after_store"), kBreakCauseData));
  EXPECT_EQ(ReadData(kPortB, 1), Bytes{0x5A});
  ASSERT_EQ(Code(Concat({kCmndClearBreak, 1}, Le32(kPortB))), kRspOk);

  const struct {
    const char* label;
    uint32_t pc;
    uint8_t cause;
  } stops[] = {
      {"BREAK", firmware_.Word("after_break"), kBreakCauseProgram},
      {"SLEEP with interrupts off", firmware_.Word("after_sleep"), kBreakCauseUnspecified},
      {"a jump past the flash", 0x30000 / 2, kBreakCauseUnspecified},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.label);
    ASSERT_EQ(Code({kCmndGo}), kRspOk);
    EXPECT_EQ(ExpectBreakEvent(), BreakEvent(stop.pc, stop.cause));
    EXPECT_EQ(Send({kCmndGetParameter, kParBreakCause}), (Bytes{kRspParameter, stop.cause}));
    EXPECT_EQ(Pc(), stop.pc);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // simavr's log stays off stdout
}

TEST_F(CoreTargetTest, AProgramBreakpointStopsBeforeItsInstructionEveryTimeRoundTheLoop) {
  ASSERT_NO_FATAL_FAILURE(Load("counter"));
  ASSERT_EQ(Code(SetBreak(kBreakTypeProgram, 1, firmware_.Word("tick"), kBreakModeProgram)), kRspOk);
  for (uint8_t count = 1; count <= 3; ++count) {
    ASSERT_EQ(Code({kCmndGo}), kRspOk);
    EXPECT_EQ(ExpectBreakEvent(), BreakEvent(firmware_.Word("tick"), kBreakCauseProgram));
    EXPECT_EQ(ReadData(firmware_.Data("counter"), 2), (Bytes{count, 0}));
  }
}

TEST_F(CoreTargetTest, DataBreakpointsStopOnTheAccessesTheirModeNames) {
  ASSERT_NO_FATAL_FAILURE(Load("counter"));
  const struct {
    uint8_t mode;
    uint32_t pc;  // after the first access of that kind to counter
  } cases[] = {
      {kBreakModeWrite, firmware_.Word(".do_clear_bss_start")},  // the start-up code's ST X+
      {kBreakModeRead, firmware_.Word("main") + 2},              // main's LDS
      {kBreakModeAccess, firmware_.Word(".do_clear_bss_start")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.mode));
    ASSERT_EQ(Code({kCmndReset, 1}), kRspOk);
    ExpectBreakEvent();
    ASSERT_EQ(Code(SetBreak(kBreakTypeData, 2, firmware_.Data("counter"), c.mode)), kRspOk);
    ASSERT_EQ(Code({kCmndGo}), kRspOk);
    EXPECT_EQ(ExpectBreakEvent(), BreakEvent(c.pc, kBreakCauseData));
    ASSERT_EQ(Code(Concat({kCmndClearBreak, 2}, Le32(firmware_.Data("counter")))), kRspOk);
  }
}

// A free run marks the loop's words as needing no checks; the next run, with breakpoints on
// those words, still stops at each of them.
TEST_F(CoreTargetTest, BreakpointsStopOnWordsAnEarlierRunExecutedUnchecked) {
  ASSERT_NO_FATAL_FAILURE(Load("counter"));
  const auto runFreeForAWhile = [&] {
    ASSERT_EQ(Code({kCmndGo}), kRspOk);
    const uint64_t start = emulator_.Target().Cycles();
    while (emulator_.Target().Cycles() - start < 100000) std::this_thread::yield();
    ASSERT_EQ(Code({kCmndForcedStop, 1}), kRspOk);
    ExpectBreakEvent();
    ASSERT_EQ(Code({kCmndReset, 1}), kRspOk);
    ExpectBreakEvent();
  };
  ASSERT_NO_FATAL_FAILURE(runFreeForAWhile());
  ASSERT_EQ(Code(SetBreak(kBreakTypeProgram, 1, firmware_.Word("tick"), kBreakModeProgram)), kRspOk);
  ASSERT_EQ(Code({kCmndGo}), kRspOk);
  EXPECT_EQ(ExpectBreakEvent(), BreakEvent(firmware_.Word("tick"), kBreakCauseProgram));
  ASSERT_EQ(Code(Concat({kCmndClearBreak, 1}, Le32(firmware_.Word("tick")))), kRspOk);

  ASSERT_NO_FATAL_FAILURE(runFreeForAWhile());
  ASSERT_EQ(Code(SetBreak(kBreakTypeData, 2, firmware_.Data("counter"), kBreakModeRead)), kRspOk);
  ASSERT_EQ(Code({kCmndGo}), kRspOk);
  EXPECT_EQ(ExpectBreakEvent(), BreakEvent(firmware_.Word("main") + 2, kBreakCauseData));  // main's LDS
}

// A BREAK written over a word the run already executes unchecked stops it there.
TEST_F(CoreTargetTest, ABreakWrittenIntoTheRunningLoopStopsIt) {
  ASSERT_NO_FATAL_FAILURE(Load("counter"));
  ASSERT_EQ(Code({kCmndGo}), kRspOk);
  const uint64_t start = emulator_.Target().Cycles();
  while (emulator_.Target().Cycles() - start < 100000) std::this_thread::yield();
  emulator_.Target().Write(TargetMemory::Flash, 2 * firmware_.Word("tick"), Bytes{0x98, 0x95});
  EXPECT_EQ(ExpectBreakEvent(), BreakEvent(firmware_.Word("tick") + 1, kBreakCauseProgram));
}

// So does a BREAK the program writes there itself with SPM.
TEST_F(CoreTargetTest, ABreakTheProgramWritesOverItsLoopStopsIt) {
  ASSERT_NO_FATAL_FAILURE(Load("self_write"));
  ASSERT_EQ(Code({kCmndGo}), kRspOk);
  EXPECT_EQ(ExpectBreakEvent(), BreakEvent(firmware_.Word("loop") + 1, kBreakCauseProgram));
}

TEST_F(CoreTargetTest, ResetStartsOverAndKeepsTheMemories) {
  ASSERT_NO_FATAL_FAILURE(Load("counter"));
  ASSERT_EQ(Code(WriteMemoryBody(kMemEeprom, 0x10, {0x42})), kRspOk);
  RunTo(firmware_.Word("tick"));
  ASSERT_EQ(Code(WriteMemoryBody(kMemSram, kSpl, {0x00, 0x02})), kRspOk);
  ASSERT_EQ(Code({kCmndReset, 1}), kRspOk);
  EXPECT_EQ(ExpectBreakEvent(), BreakEvent(0, kBreakCauseUnspecified));
  EXPECT_EQ(Pc(), 0u);
  EXPECT_EQ(ReadData(kSpl, 2), (Bytes{0xFF, 0x10}));  // the end of the ATmega128's RAM
  EXPECT_EQ(Send(ReadMemoryBody(kMemEeprom, 1, 0x10)), (Bytes{kRspMemory, 0x42}));
  const Bytes flash = Send(ReadMemoryBody(kMemSpm, 16, 0));
  EXPECT_EQ(Bytes(flash.begin() + 1, flash.end()), Bytes(firmware_.flash.begin(), firmware_.flash.begin() + 16));
  RunTo(firmware_.Word("tick"));  // and it runs again from the start
}

// A programmed BOOTRST starts the part at the boot section BOOTSZ sizes (ATmega128 datasheet,
// 'Boot Loader Parameters'): 1024 words with BOOTSZ = 10, the whole 4096 with 00.
TEST_F(CoreTargetTest, ResetStartsInTheBootSectionWhenBootrstIsProgrammed) {
  ASSERT_NO_FATAL_FAILURE(Load("counter"));
  for (const auto& [highFuse, start] : {std::pair{0x9C, 0xFC00u}, std::pair{0x98, 0xF000u}, std::pair{0x99, 0u}}) {
    emulator_.Target().WriteByte(TargetMemory::Fuses, 1, static_cast<uint8_t>(highFuse));
    ASSERT_EQ(Code({kCmndReset, 1}), kRspOk);
    EXPECT_EQ(ExpectBreakEvent(), BreakEvent(start, kBreakCauseUnspecified));
    EXPECT_EQ(Pc(), start) << std::hex << highFuse;
  }
}

// Reset flag 2: the core runs the start-up code from the reset vector to the entry point: it
// stops in main with the stack at the end of RAM less main's return address.
TEST_F(CoreTargetTest, ResetToTheEntryPointRunsTheStartUpCode) {
  ASSERT_NO_FATAL_FAILURE(Load("counter"));
  ASSERT_EQ(Code(WriteMemoryBody(kMemSram, kSpl, {0x00, 0x02})), kRspOk);
  const uint32_t entry = firmware_.Word("main");
  ASSERT_EQ(Code(Concat({kCmndSetParameter, kParProgramEntryPoint}, Le32(entry))), kRspOk);
  ASSERT_EQ(Code({kCmndReset, kResetToEntryPoint}), kRspOk);
  EXPECT_EQ(ExpectBreakEvent(), BreakEvent(entry, kBreakCauseProgram));
  EXPECT_EQ(Pc(), entry);
  EXPECT_EQ(ReadData(kSpl, 2), (Bytes{0xFD, 0x10}));
}

TEST_F(CoreTargetTest, StatusRegisterAndRegistersAreTheCores) {
  ASSERT_NO_FATAL_FAILURE(Load("counter"));
  RunTo(firmware_.Word("tick"));
  ASSERT_EQ(Code(WriteMemoryBody(kMemSram, kSreg, {0x83})), kRspOk);
  EXPECT_EQ(ReadData(kSreg, 1), Bytes{0x83});
  // tick loads counter into r24: after one step the register holds what the data space says.
  ASSERT_EQ(Code(WriteMemoryBody(kMemSram, firmware_.Data("counter"), {0x37, 0x00})), kRspOk);
  Step();
  EXPECT_EQ(ReadData(24, 1), Bytes{0x37});
}

TEST_F(CoreTargetTest, AnInterruptEntryIsOneSingleStep) {
  ASSERT_NO_FATAL_FAILURE(Load("ticks"));
  RunTo(firmware_.Word("spin"));
  bool entered = false;
  for (int step = 0; step < 600 && !entered; ++step) {
    const uint32_t before = Pc();
    Step();
    const uint32_t after = Pc();
    if (after == kTimer0OverflowVector) {
      EXPECT_EQ(before, firmware_.Word("spin"));
      entered = true;
    } else {
      ASSERT_EQ(after, firmware_.Word("spin")) << "a step left the loop for " << after;
    }
  }
  ASSERT_TRUE(entered) << "timer 0 never overflowed";
  Step();  // the vector's jump
  EXPECT_EQ(Pc(), firmware_.Word("__vector_16"));
  Step();
  EXPECT_EQ(ReadData(20, 1), Bytes{1});  // the handler's INC r20
}

// The interrupt entry pushes the return address, first byte at SP: a data breakpoint on
// either stack byte stops at the vector.
TEST_F(CoreTargetTest, AnInterruptEntrysPushesMeetDataBreakpoints) {
  ASSERT_NO_FATAL_FAILURE(Load("ticks"));
  RunTo(firmware_.Word("spin"));
  const Bytes stackPointer = ReadData(kSpl, 2);
  const auto sp = static_cast<uint16_t>(stackPointer.at(0) | stackPointer.at(1) << 8);
  for (const uint16_t pushed : {sp, static_cast<uint16_t>(sp - 1)}) {
    SCOPED_TRACE(pushed);
    ASSERT_EQ(Code(SetBreak(kBreakTypeData, 1, pushed, kBreakModeWrite)), kRspOk);
    ASSERT_EQ(Code({kCmndGo}), kRspOk);
    EXPECT_EQ(ExpectBreakEvent(), BreakEvent(kTimer0OverflowVector, kBreakCauseData));
    ASSERT_EQ(Code(Concat({kCmndClearBreak, 1}, Le32(pushed))), kRspOk);
    RunTo(firmware_.Word("spin"));
  }
}

TEST_F(CoreTargetTest, TimersCountWhileStoppedOnlyWhenAsked) {
  ASSERT_NO_FATAL_FAILURE(Load("ticks"));
  RunTo(firmware_.Word("spin"));
  // Timer 1 started by the debugger (clk/1024: a count a millisecond, no wrap for a while).
  ASSERT_EQ(Code(WriteMemoryBody(kMemSram, kTccr1b, {0x05})), kRspOk);
  const auto twoReadings = [&] {
    const Bytes first = ReadData(kTcnt1Low, 1);
    std::this_thread::sleep_for(20ms);
    return first != ReadData(kTcnt1Low, 1);
  };
  EXPECT_FALSE(twoReadings());
  ASSERT_EQ(Code({kCmndSetParameter, kParTimersRunning, 1}), kRspOk);
  EXPECT_TRUE(twoReadings());
  ASSERT_EQ(Code({kCmndSetParameter, kParTimersRunning, 0}), kRspOk);
  EXPECT_FALSE(twoReadings());
}

TEST_F(CoreTargetTest, CodeLargerThanTheFlashIsRefusedNotFatal) {
  const Bytes tooBig(emulator_.Profile().flashSize + 2, 0x00);
  EXPECT_THROW(emulator_.Target().Write(TargetMemory::Flash, 0, tooBig), std::out_of_range);
  EXPECT_THROW(emulator_.Target().Write(TargetMemory::Data, emulator_.Profile().DataSpaceSize(), {{0}}),
               std::out_of_range);
}

TEST(CoreChoiceTest, APartWithoutAMatchingCoreKeepsTheMemoryModel) {
  DeviceProfile unknown = DefaultDeviceProfile();
  unknown.name = "ATmega999";
  DeviceProfile resized = DefaultDeviceProfile();
  resized.eepromSize = 2048;  // simavr's ATmega128 has 4 KiB
  for (const DeviceProfile* profile : {&unknown, &resized}) {
    EXPECT_FALSE(HasCpuCore(*profile));
    EmulatorOptions options;
    options.profile = profile;
    SimulatedEmulator emulator(options);
    EXPECT_FALSE(emulator.Target().ExecutesCode());
  }
  EmulatorOptions memoryOnly;
  memoryOnly.target = TargetKind::MemoryOnly;
  EXPECT_FALSE(SimulatedEmulator(memoryOnly).Target().ExecutesCode());
}

// The parts without JTAG that simavr has run on its cores, whose memories match the table;
// a core built with other sizes would be refused like the resized part above.
TEST(CoreChoiceTest, PartsWithoutJtagRunOnSimavrsCores) {
  if (!HasCpuCore(DefaultDeviceProfile())) GTEST_SKIP() << "no CPU core in this build";
  for (const char* name : {"ATmega328P", "ATmega328", "ATmega168", "ATmega168P", "ATmega88", "ATmega88P", "ATmega48",
                           "ATmega48P", "ATtiny85", "ATtiny45", "ATtiny25", "ATtiny84", "ATtiny2313", "ATtiny13"}) {
    SCOPED_TRACE(name);
    const DeviceProfile* part = FindDeviceProfile(name);
    ASSERT_NE(part, nullptr);
    EXPECT_FALSE(part->Has(kInterfaceJtag));
    EXPECT_TRUE(HasCpuCore(*part));
  }
}

TEST(DataAccessesTest, LoadsStoresStackAndIoInstructionsNameTheirAddresses) {
  std::array<uint8_t, 32> registers{};
  registers[26] = 0x00, registers[27] = 0x02;  // X
  registers[28] = 0x10, registers[29] = 0x02;  // Y
  registers[30] = 0x20, registers[31] = 0x02;  // Z
  const uint16_t sp = 0x10FF;
  const struct {
    uint16_t opcode;
    std::vector<DataAccess> accesses;
  } cases[] = {
      {0x9100, {{0x0345, false}}},                   // LDS r16, 0x0345
      {0x9300, {{0x0345, true}}},                    // STS 0x0345, r16
      {0x910C, {{0x0200, false}}},                   // LD r16, X
      {0x930E, {{0x01FF, true}}},                    // ST -X, r16
      {0x9109, {{0x0210, false}}},                   // LD r16, Y+
      {0x8308, {{0x0210, true}}},                    // ST Y, r16
      {0xA505, {{0x024D, false}}},                   // LDD r16, Z+45
      {0x930F, {{0x10FF, true}}},                    // PUSH r16
      {0x910F, {{0x1100, false}}},                   // POP r16
      {0xBB08, {{0x0038, true}}},                    // OUT PORTB, r16
      {0xB306, {{0x0036, false}}},                   // IN r16, PINB
      {0x9AC0, {{0x0038, false}, {0x0038, true}}},   // SBI PORTB, 0
      {0x99B0, {{0x0036, false}}},                   // SBIC PINB, 0
      {0x940E, {{0x10FF, true}, {0x10FE, true}}},    // CALL
      {0xD000, {{0x10FF, true}, {0x10FE, true}}},    // RCALL
      {0x9508, {{0x1100, false}, {0x1101, false}}},  // RET
      {0x0F01, {}},                                  // ADD: no data-space access
      {0x95C8, {}},                                  // LPM: program memory
  };
  for (const auto& c : cases) {
    const DataAccesses accesses = DecodeDataAccesses(c.opcode, 0x0345, registers, sp, 2);
    const auto decoded = accesses.All();
    ASSERT_EQ(decoded.size(), c.accesses.size()) << std::hex << c.opcode;
    for (size_t i = 0; i < decoded.size(); ++i) {
      EXPECT_EQ(decoded[i].address, c.accesses[i].address) << std::hex << c.opcode;
      EXPECT_EQ(decoded[i].write, c.accesses[i].write) << std::hex << c.opcode;
    }
  }
}

// Only addresses made from the registers or the stack pointer move; direct and I/O ones do not.
TEST(DataAccessesTest, OnlyPointerAndStackAccessesMoveWithTheRegisters) {
  for (const uint16_t fixed : std::initializer_list<uint16_t>{0x9100, 0x9300, 0xBB08, 0xB306, 0x9AC0, 0x99B0, 0x0F01}) {
    EXPECT_FALSE(MovingAccessOpcodes()[fixed]) << std::hex << fixed;
  }
  for (const uint16_t moving : std::initializer_list<uint16_t>{0x910C, 0x930E, 0x9109, 0x8308, 0xA505, 0x930F, 0x910F,
                                                               0x940E, 0xD000, 0x9508, 0x9518, 0x9509}) {
    EXPECT_TRUE(MovingAccessOpcodes()[moving]) << std::hex << moving;
  }
}

}  // namespace
}  // namespace mkii::sim::testing
