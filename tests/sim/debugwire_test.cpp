// SPDX-License-Identifier: GPL-3.0-or-later
// debugWIRE on a part that has it, frame by frame: software breakpoints as BREAK in flash and
// the page rewrites they cost, the BREAKs a lost session leaves behind, the signature as
// debugWIRE reads it, and the power cycle that a fault rule gives a board.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sim/emulator/isp_engine.h"
#include "tests/sim/emulator_fixture.h"
#include "tests/support/required_part.h"

namespace mkii::sim::testing {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t kDwenMask = 0x40;          // the ATmega328P's high fuse
constexpr uint8_t kSckForFactoryClock = 22;  // 243 kHz: below a quarter of the 1 MHz RC clock
const Bytes kBreak = {0x98, 0x95};
constexpr uint32_t kWordsPerPage = 64;  // 128-byte pages

const DeviceProfile& Part() { return RequiredPart("ATmega328P"); }

Bytes SetBreak(uint8_t number, uint32_t word) {
  return Concat(Concat({kCmndSetBreak, kBreakTypeProgram, number}, Le32(word)), {kBreakModeProgram});
}
Bytes ClearBreak(uint8_t number, uint32_t word) { return Concat({kCmndClearBreak, number}, Le32(word)); }
EmulatorOptions WithState(const fs::path& path) {
  EmulatorOptions options;
  options.statePath = path;
  return options;
}
EmulatorOptions WithFaults(std::vector<FaultRule> rules) {
  EmulatorOptions options;
  options.faultRules = std::move(rules);
  return options;
}

Bytes Flash(SimulatedEmulator& emulator, uint32_t word) {
  return emulator.Target().Read(TargetMemory::Flash, 2 * word, 2);
}

class DebugWireTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeEmulator(); }

  void MakeEmulator(EmulatorOptions options = {}) {
    options.profile = &Part();
    if (options.target == TargetKind::Automatic && !wantCore_) options.target = TargetKind::MemoryOnly;
    emulator_.reset();
    emulator_ = std::make_unique<SimulatedEmulator>(std::move(options));
  }

  Bytes Send(const Bytes& body) {
    const uint16_t sequence = sequence_++;
    emulator_->HostWrite(EncodeFrame(sequence, body));
    auto reply = ReceiveFrame(*emulator_);
    if (!reply) {
      ADD_FAILURE() << "no reply to command 0x" << std::hex << int(body.at(0));
      return {};
    }
    EXPECT_EQ(reply->sequence, sequence);
    return reply->body;
  }
  uint8_t Code(const Bytes& body) {
    const Bytes reply = Send(body);
    return reply.empty() ? 0 : reply[0];
  }
  Bytes ReadProgramMemory(uint32_t word, uint32_t words) {
    const Bytes reply = Send(ReadMemoryBody(kMemSpm, 2 * words, 2 * word));
    EXPECT_EQ(reply.at(0), kRspMemory);
    return Bytes(reply.begin() + 1, reply.end());
  }
  uint8_t SetMode(uint8_t mode) { return Code({kCmndSetParameter, kParEmulatorMode, mode}); }

  // The ISP command's status byte (the second of its answer).
  uint8_t Isp(const Bytes& command) {
    const Bytes reply = Send(Concat({kCmndIspPacket, 3, 0}, command));
    EXPECT_EQ(reply.at(0), kRspSpiData);
    return reply.size() > 2 ? reply[2] : 0xFF;
  }
  uint8_t IspEnter() { return Isp({kIspEnterProgMode, 200, 100, 25, 32, 0, 0x53, 3, 0xAC, 0x53, 0, 0}); }

  // DWEN programmed over ISP; it takes effect when programming mode is left.
  void ProgramDwen() {
    ASSERT_EQ(SetMode(kModeSpi), kRspOk);
    ASSERT_EQ(Code({kCmndSetParameter, kParJtagClock, kSckForFactoryClock}), kRspOk);
    ASSERT_EQ(IspEnter(), kIspStatusOk);
    ASSERT_EQ(Isp({kIspProgramFuse, 0xAC, 0xA8, 0x00, static_cast<uint8_t>(Part().highFuse & ~kDwenMask)}),
              kIspStatusOk);
    ASSERT_EQ(Isp({kIspLeaveProgMode, 1, 1}), kIspStatusOk);
  }
  // The supply off and on, each seen by the emulator at a command.
  void CycleSupply() {
    emulator_->Target().SetTargetVoltageMv(0);
    ASSERT_EQ(Code({kCmndGetParameter, kParEmulatorMode}), kRspParameter);
    emulator_->Target().SetTargetVoltageMv(kDefaultTargetVoltageMv);
    ASSERT_EQ(Code({kCmndGetParameter, kParEmulatorMode}), kRspParameter);
  }
  // A debugWIRE session as a host starts it: mode, sync, the part's descriptor.
  void StartSession() {
    ASSERT_EQ(SetMode(kModeDebugWire), kRspOk);
    ASSERT_EQ(Code({kCmndGetSync}), kRspOk);
    const auto block = BuildDeviceDescriptorBlock(Part());
    ASSERT_EQ(Code(Concat({kCmndSetDeviceDescriptor}, Bytes(block.begin(), block.end()))), kRspOk);
  }
  void EnableDebugWire() {
    ProgramDwen();
    CycleSupply();
    StartSession();
  }

  // Recognisable program words in the first pages: word n holds n + 0x1000.
  void LoadProgram(uint32_t words) {
    Bytes program;
    for (uint32_t word = 0; word < words; ++word) program = Concat(program, ProgramWord(word));
    emulator_->Target().Write(TargetMemory::Flash, 0, program);
  }
  static Bytes ProgramWord(uint32_t word) { return {uint8_t(word), uint8_t(0x10 + (word >> 8))}; }

  std::unique_ptr<SimulatedEmulator> emulator_;
  uint16_t sequence_ = 0;
  bool wantCore_ = false;
};

// Each software breakpoint is a BREAK in flash: a page erase and write when it goes in, and
// again when it comes out. The emulator shows the program's own words in their place.
TEST_F(DebugWireTest, SoftwareBreakpointsRewriteTheirPageEachWay) {
  EnableDebugWire();
  LoadProgram(4 * kWordsPerPage);
  using Rewrites = std::map<uint32_t, uint32_t>;
  const uint32_t inPage2 = 2 * kWordsPerPage + 1;

  ASSERT_EQ(Code(SetBreak(0, inPage2)), kRspOk);
  ASSERT_EQ(Code(SetBreak(0, inPage2)), kRspOk);  // the same address: BREAK is there already
  ASSERT_EQ(Code(SetBreak(0, inPage2 + 1)), kRspOk);
  // No comparator for the host: a numbered breakpoint is refused, program or data.
  EXPECT_EQ(Code(SetBreak(1, 3 * kWordsPerPage)), kRspIllegalBreakpoint);
  EXPECT_EQ(Code(Concat(Concat({kCmndSetBreak, kBreakTypeData, 1}, Le32(0x100)), {1})), kRspIllegalBreakpoint);
  EXPECT_EQ(emulator_->FlashPageRewrites(), (Rewrites{{2, 2}}));
  EXPECT_EQ(ReadProgramMemory(inPage2, 2), Concat(ProgramWord(inPage2), ProgramWord(inPage2 + 1)));

  ASSERT_EQ(Code(ClearBreak(0, inPage2)), kRspOk);  // one of the two set there: BREAK stays
  EXPECT_EQ(emulator_->FlashPageRewrites(), (Rewrites{{2, 2}}));
  ASSERT_EQ(Code(ClearBreak(0, inPage2)), kRspOk);
  ASSERT_EQ(Code(ClearBreak(0, 0x100)), kRspOk);  // none there: nothing to restore
  ASSERT_EQ(Code(ClearBreak(0, inPage2 + 1)), kRspOk);
  EXPECT_EQ(emulator_->FlashPageRewrites(), (Rewrites{{2, 4}}));

  // Program memory written in debug mode rewrites each page it touches, across a boundary too.
  ASSERT_EQ(Code(WriteMemoryBody(kMemSpm, 2 * kWordsPerPage - 2, {1, 2, 3, 4})), kRspOk);
  EXPECT_EQ(emulator_->FlashPageRewrites(), (Rewrites{{0, 1}, {1, 1}, {2, 4}}));

  // Nothing of it is left in the chip once they are cleared.
  ASSERT_EQ(Code({kCmndRestoreTarget}), kRspOk);
  EXPECT_EQ(Flash(*emulator_, inPage2), ProgramWord(inPage2));
  EXPECT_EQ(Flash(*emulator_, inPage2 + 1), ProgramWord(inPage2 + 1));
}

// The unit puts back the instruction it saved as it clears a BREAK, even over a page written
// anew meanwhile (a load with the breakpoint kept inserted): the worse case for the user.
TEST_F(DebugWireTest, ClearingABreakPutsTheSavedInstructionBack) {
  EnableDebugWire();
  LoadProgram(2 * kWordsPerPage);
  const uint32_t word = kWordsPerPage + 3;
  ASSERT_EQ(Code(SetBreak(0, word)), kRspOk);
  ASSERT_EQ(Code(WriteMemoryBody(kMemSpm, 2 * word, {0xAA, 0xBB})), kRspOk);
  EXPECT_EQ(Flash(*emulator_, word), (Bytes{0xAA, 0xBB}));
  ASSERT_EQ(Code(ClearBreak(0, word)), kRspOk);
  EXPECT_EQ(Flash(*emulator_, word), ProgramWord(word));
}

// Over JTAG the emulator keeps software breakpoints to itself: no flash is rewritten and none
// is left behind.
TEST(JtagSoftwareBreakpoints, TouchNoFlash) {
  EmulatorOptions options;
  options.target = TargetKind::MemoryOnly;
  SimulatedEmulator emulator(options);
  emulator.PrepareSession();
  emulator.HostWrite(EncodeFrame(1, SetBreak(0, 0x40)));
  emulator.HostWrite(EncodeFrame(2, Bytes{kCmndSignOff}));
  EXPECT_TRUE(emulator.FlashPageRewrites().empty());
  EXPECT_EQ(Flash(emulator, 0x40), (Bytes{0xFF, 0xFF}));
}

// Lost with breakpoints still set, a session leaves their BREAKs in flash: nobody puts the
// program's words back.
TEST_F(DebugWireTest, ALostSessionLeavesItsBreaksInFlash) {
  const fs::path directory =
      fs::temp_directory_path() /
      ("mkii-sim-debugwire-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(directory);
  fs::create_directories(directory);
  const fs::path state = directory / "target.state";
  struct Case {
    const char* how;
    std::function<void()> lose;
  };
  const Case cases[] = {
      {"restore target", [this] { ASSERT_EQ(Code({kCmndRestoreTarget}), kRspOk); }},
      {"sign-off", [this] { ASSERT_EQ(Code({kCmndSignOff}), kRspOk); }},
      {"another emulator mode", [this] { ASSERT_EQ(SetMode(kModeSpi), kRspOk); }},
      {"power cycle", [this] { CycleSupply(); }},
      {"emulator unplugged",
       [this] {
         emulator_->SetPlugged(false);
         emulator_->SetPlugged(true);
       }},
      {"emulator process ended", [&] { MakeEmulator(WithState(state)); }},
  };
  const uint32_t word = kWordsPerPage + 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    emulator_.reset();
    fs::remove(state);
    MakeEmulator(WithState(state));
    EnableDebugWire();
    LoadProgram(2 * kWordsPerPage);
    ASSERT_EQ(Code(SetBreak(0, word)), kRspOk);
    c.lose();
    EXPECT_EQ(Flash(*emulator_, word), kBreak);
    EXPECT_EQ(Flash(*emulator_, word + 1), ProgramWord(word + 1));
    emulator_.reset();
    MakeEmulator(WithState(state));  // the state file keeps it
    EXPECT_EQ(Flash(*emulator_, word), kBreak);
  }
  emulator_.reset();
  fs::remove_all(directory);
}

// The next session and ISP read the BREAK where the program's word was.
TEST_F(DebugWireTest, TheLeftBreakIsWhatDebugWireAndIspReadNext) {
  EnableDebugWire();
  LoadProgram(kWordsPerPage);
  ASSERT_EQ(Code(SetBreak(0, 9)), kRspOk);
  CycleSupply();
  StartSession();
  EXPECT_EQ(ReadProgramMemory(8, 2), Concat(ProgramWord(8), kBreak));
  ASSERT_EQ(Code({kCmndRestoreTarget}), kRspOk);  // ISP gets the reset pin until the power cycle

  ASSERT_EQ(SetMode(kModeSpi), kRspOk);
  ASSERT_EQ(IspEnter(), kIspStatusOk);
  ASSERT_EQ(Isp({kIspLoadAddress, 0, 0, 0, 8}), kIspStatusOk);
  const Bytes reply = Send(Concat({kCmndIspPacket, 7, 0}, {kIspReadFlash, 0, 4, 0x20}));
  EXPECT_EQ(reply,
            Concat(Concat({kRspSpiData, kIspReadFlash, kIspStatusOk}, Concat(ProgramWord(8), kBreak)), {kIspStatusOk}));
}

// Stopping at a software breakpoint stays the emulator's; a BREAK left from a lost session is
// the program's own instruction, and the core stops after it.
TEST_F(DebugWireTest, TheCoreStopsAtBreaksSetAndLeft) {
  if (!HasCpuCore(Part())) GTEST_SKIP() << "no CPU core for the part in this build";
  wantCore_ = true;
  MakeEmulator();
  EnableDebugWire();
  Bytes loop(20, 0x00);               // ten NOPs
  loop = Concat(loop, {0xF5, 0xCF});  // rjmp back to 0
  emulator_->Target().Write(TargetMemory::Flash, 0, loop);
  const auto expectStop = [&](uint32_t pc) {
    auto frame = ReceiveFrame(*emulator_, 2s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->body, Concat(Concat({kEvtBreak}, Le32(pc)), {kBreakCauseProgram}));
  };

  ASSERT_EQ(Code(SetBreak(0, 8)), kRspOk);
  ASSERT_EQ(Code({kCmndGo}), kRspOk);
  expectStop(8);
  ASSERT_EQ(Code({kCmndGo}), kRspOk);  // from the breakpoint: the program's word runs, round the loop
  expectStop(8);

  ASSERT_EQ(Code({kCmndRestoreTarget}), kRspOk);
  CycleSupply();
  StartSession();
  ASSERT_EQ(Code(Concat({kCmndWritePc}, Le32(0))), kRspOk);
  ASSERT_EQ(Code({kCmndGo}), kRspOk);
  expectStop(9);
}

// debugWIRE reads the device's ID while the target is stopped; every other programming
// memory and programming itself need ISP.
TEST_F(DebugWireTest, SignatureIsTheOneProgrammingMemoryDebugWireReads) {
  ProgramDwen();
  ASSERT_EQ(SetMode(kModeDebugWire), kRspOk);
  EXPECT_EQ(Code(ReadMemoryBody(kMemSignature, 3, 0)), kRspDebugWireSyncFailed);  // no power cycle yet
  CycleSupply();
  StartSession();
  EXPECT_EQ(Send(ReadMemoryBody(kMemSignature, 3, 0)),
            (Bytes{kRspMemory, Part().signature[0], Part().signature[1], Part().signature[2]}));
  EXPECT_EQ(Code(ReadMemoryBody(kMemSignature, 4, 0)), kRspIllegalMemoryRange);
  EXPECT_EQ(Code(WriteMemoryBody(kMemSignature, 0, {0})), kRspIllegalMemoryType);
  for (const uint8_t type : {kMemFuseBits, kMemLockBits, kMemOsccal, kMemFlashPage, kMemEepromPage}) {
    SCOPED_TRACE(int(type));
    const uint32_t count = type == kMemFlashPage ? Part().flashPageSize : 1;
    EXPECT_EQ(Code(ReadMemoryBody(type, count, 0)), kRspIllegalEmulatorMode);
    if (type == kMemOsccal) continue;  // read-only in every mode
    EXPECT_EQ(Code(WriteMemoryBody(type, 0, Bytes(type == kMemEepromPage ? Part().eepromPageSize : count, 0))),
              kRspIllegalEmulatorMode);
  }
  EXPECT_EQ(Code({kCmndChipErase}), kRspIllegalEmulatorMode);
  EXPECT_EQ(Code({kCmndEnterProgMode}), kRspIllegalEmulatorMode);

  ASSERT_EQ(Code({kCmndGo}), kRspOk);
  EXPECT_EQ(Code(ReadMemoryBody(kMemSignature, 3, 0)), kRspIllegalMcuState);
}

// A board in a test cannot be power-cycled by hand: the fault rule does it as the second
// sync arrives, so DWEN, programmed over ISP, has taken effect by then.
TEST_F(DebugWireTest, APowerCycleRuleLetsTheSecondSyncAnswer) {
  MakeEmulator(WithFaults(ParseFaultRules("powercycle:0F@1").rules));
  ProgramDwen();
  ASSERT_EQ(SetMode(kModeDebugWire), kRspOk);
  EXPECT_EQ(Code({kCmndGetSync}), kRspDebugWireSyncFailed);
  EXPECT_EQ(Code({kCmndGetSync}), kRspOk);
  EXPECT_EQ(emulator_->PendingFaultRules(), 0u);

  // It undoes a restore target, and applies once.
  MakeEmulator(WithFaults({FaultRule::PowerCycle().OnCommand(kCmndGetSync).After(1)}));
  EnableDebugWire();
  ASSERT_EQ(Code({kCmndRestoreTarget}), kRspOk);
  EXPECT_EQ(Code({kCmndGetSync}), kRspOk);
  ASSERT_EQ(Code({kCmndRestoreTarget}), kRspOk);
  EXPECT_EQ(Code({kCmndGetSync}), kRspDebugWireSyncFailed);
}

// Under realistic timing a software breakpoint holds its reply for the page's erase and
// write, on top of the exchange at the target's clock / 128.
TEST_F(DebugWireTest, RealisticTimingChargesThePageRewrite) {
  EnableDebugWire();
  emulator_->SetRealisticTiming(true);
  const auto pageRewrite = std::chrono::microseconds{2 * Part().times.flashPageUs};
  for (const Bytes& command : {SetBreak(0, 0x20), ClearBreak(0, 0x20)}) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Code(command), kRspOk);
    EXPECT_GE(std::chrono::steady_clock::now() - start, pageRewrite);
  }
}

}  // namespace
}  // namespace mkii::sim::testing
