// SPDX-License-Identifier: GPL-3.0-or-later
// The mkii programming session against the simulated emulator.

#include "programming/programming_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/jtag_clock.h"
#include "programming/cli_error.h"
#include "programming/target_access.h"
#include "sim/emulator/emulator_options.h"
#include "sim/emulator/fault_rules.h"
#include "tests/support/sim_fixture.h"

namespace mkii::cli {
namespace {

class SessionTest : public testing::SimulatorTest {};

// The JTAG ID's revision nibble differs between chips of one part: the part is still found.
TEST_F(SessionTest, APartWhoseJtagIdRevisionDiffersIsStillDetected) {
  const uint32_t id = (emulator().Profile().jtagId & 0x0FFFFFFF) | 0x30000000;
  ASSERT_NE(id, emulator().Profile().jtagId);
  const std::vector<uint8_t> reply{0x81, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                                   static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24)};
  emulator().AddFaultRule(sim::FaultRule::ReplyWithBody(reply).OnCommand(0x03).After(1));  // after the voltage
  ProgrammingSession session(SessionRequest{});
  EXPECT_EQ(session.JtagId(), id);
  EXPECT_EQ(session.Part().name, emulator().Profile().name);
  EXPECT_TRUE(session.PartDetected());
  EXPECT_EQ(emulator().PendingFaultRules(), 0u) << "the rule answered the JTAG ID read";
}

SessionRequest OverIsp(const DeviceProfile* device = nullptr) {
  SessionRequest request;
  request.via = ProgrammingInterface::Isp;
  request.device = device;
  return request;
}

// ISP has no JTAG ID: the signature alone names the part, and --device must match it.
TEST_F(SessionTest, OverIspTheSignatureNamesThePart) {
  {
    ProgrammingSession session(OverIsp());
    EXPECT_EQ(session.Part().name, emulator().Profile().name);
    EXPECT_EQ(session.JtagId(), 0u);
    EXPECT_EQ(session.IspClockKhz(), 243u);
    EXPECT_EQ(emulator().EmulatorMode(), sim::kModeSpi);
    EXPECT_EQ(emulator().McuState(), sim::kMcuProgramming);
    session.Close();
  }
  EXPECT_EQ(emulator().McuState(), sim::kMcuStopped);
  EXPECT_THROW(ProgrammingSession{OverIsp(FindDeviceProfile("ATmega32"))}, CliError);
  emulator().Target().Write(sim::TargetMemory::Signature, 0, std::vector<uint8_t>{0x1E, 0x55, 0x55});
  EXPECT_THROW(ProgrammingSession{OverIsp()}, CliError);
}

// Over ISP, reads start at any byte and writes keep what a page holds outside them.
TEST_F(SessionTest, IspAccessTakesAnyRangeOfFlash) {
  ProgrammingSession session(OverIsp());
  const uint32_t page = session.Part().flashPageSize;
  auto& target = emulator().Target();
  target.Write(sim::TargetMemory::Flash, 0, std::vector<uint8_t>(2 * page, 0xFF));
  target.WriteByte(sim::TargetMemory::Flash, page - 1, 0x0F);
  const std::vector<uint8_t> across{1, 2, 3};  // the end of page 0 and the start of page 1
  ASSERT_EQ(WriteTargetMemory(session, kMemoryFlash, page - 2, across), kStatusOk);
  EXPECT_EQ(target.Read(sim::TargetMemory::Flash, page - 3, 5), (std::vector<uint8_t>{0xFF, 1, 2 & 0x0F, 3, 0xFF}));
  std::vector<uint8_t> odd(3);
  ASSERT_EQ(ReadTargetMemory(session, kMemoryFlash, page - 1, odd), kStatusOk);
  EXPECT_EQ(odd, (std::vector<uint8_t>{2, 3, 0xFF}));
  session.Close();
}

// Once the fuses are read, SCK goes as fast as the part's clock allows: the fuses name the
// RC oscillator's clock, the request the board's. A clock the part does not follow leaves
// the SCK that reached it, with a warning.
TEST_F(SessionTest, OverIspSckFollowsThePartsClock) {
  sim::EmulatorOptions options;
  options.boardClocks = sim::BoardClockBit(ClockSource::Crystal);  // the simulated board's 8 MHz
  bench().Reset(options);
  struct Case {
    uint8_t lowFuse;
    bool raise;
    std::optional<uint32_t> boardHz;
    uint32_t kHz;
    bool warned;
  };
  const Case cases[] = {
      {0xE1, true, std::nullopt, 243, false},   // the factory's 1 MHz RC
      {0xE4, true, std::nullopt, 1783, false},  // 8 MHz RC: at most 2 MHz
      {0xE4, false, std::nullopt, 243, false},  // the user's own ISP clock
      {0xEF, true, std::nullopt, 243, false},   // a crystal of unknown speed
      {0xEF, true, 8000000, 1783, false},       // ... named
      {0xEF, true, 20000000, 243, true},        // ... named wrong: 2.8 MHz is too fast for it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lowFuse);
    SCOPED_TRACE(c.boardHz.value_or(0));
    {
      ProgrammingSession session(OverIsp());
      ASSERT_EQ(WriteTargetMemory(session, kMemoryFuses, 0, std::array{c.lowFuse}), kStatusOk);
      session.Close();  // the fuse takes effect
    }
    SessionRequest request = OverIsp();
    request.raiseIspClock = c.raise;
    request.targetClockHz = c.boardHz;
    ProgrammingSession session(request);
    EXPECT_EQ(session.IspClockKhz(), c.kHz);
    EXPECT_EQ(session.IspClockWarning().has_value(), c.warned);
    EXPECT_EQ(session.IspClockNote().has_value(), c.lowFuse == 0xEF && c.raise && !c.boardHz);
    const std::vector<uint8_t> page(session.Part().flashPageSize, c.lowFuse);
    ASSERT_EQ(EraseTargetChip(session), kStatusOk);
    ASSERT_EQ(WriteTargetMemory(session, kMemoryFlash, 0, page), kStatusOk);
    std::vector<uint8_t> back(page.size());
    ASSERT_EQ(ReadTargetMemory(session, kMemoryFlash, 0, back), kStatusOk);
    EXPECT_EQ(back, page);
    session.Close();
  }
}

// Parts without JTAG are found by their signature over ISP when JTAG finds nothing, and
// worked over ISP when named: each with its own page size and flash end.
TEST_F(SessionTest, PartsWithoutJtagAreFoundAndWorkedOverIsp) {
  for (const DeviceProfile& part : AllDeviceProfiles()) {
    if (part.Has(kInterfaceJtag)) continue;
    SCOPED_TRACE(std::string(part.name));
    sim::EmulatorOptions options;
    options.profile = &part;
    bench().Reset(options);
    for (const DeviceProfile* named : {static_cast<const DeviceProfile*>(nullptr), &part}) {
      SessionRequest request;
      request.device = named;
      // A factory-fresh ATtiny2313A runs at 500 kHz (4 MHz RC divided by 8): SCK below a quarter.
      const uint32_t factoryHz = TargetClockHz(part, part.lowFuse).value_or(1000000);
      if (request.ispClockKhz * 4000 > factoryHz) request.ispClockKhz = factoryHz / 8000;
      ProgrammingSession session(request);
      EXPECT_EQ(session.Interface(), ProgrammingInterface::Isp);
      EXPECT_EQ(session.JtagId(), 0u);
      EXPECT_EQ(session.Part().signature, part.signature);  // detected: the shortest name of its twins
      if (named != nullptr) {
        EXPECT_EQ(&session.Part(), &part);
      }
      // Each pass its own erased page: the end of flash, and the page before it.
      const uint32_t address = part.flashSize - (named ? 2u : 1u) * part.flashPageSize;
      std::vector<uint8_t> page(part.flashPageSize);
      for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + 1);
      ASSERT_EQ(WriteTargetMemory(session, kMemoryFlash, address, page), kStatusOk);
      std::vector<uint8_t> back(page.size());
      ASSERT_EQ(ReadTargetMemory(session, kMemoryFlash, address, back), kStatusOk);
      EXPECT_EQ(back, page);
      session.Close();
    }
  }
}

// A part with JTAG whose JTAG is off or unwired is not quietly taken over ISP: the user is told.
TEST_F(SessionTest, AJtagPartThatJtagCannotReachIsNotQuietlyWorkedOverIsp) {
  emulator().Target().SetJtagId(0);
  try {
    ProgrammingSession session{SessionRequest{}};
    FAIL() << "opened over " << (session.Interface() == ProgrammingInterface::Isp ? "ISP" : "JTAG");
  } catch (const CliError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("names the ATmega128, which has JTAG"));
  }
  emulator().Target().Write(sim::TargetMemory::Signature, 0, std::vector<uint8_t>{0x1E, 0x55, 0x55});
  EXPECT_THROW(ProgrammingSession{SessionRequest{}}, CliError);  // nothing known over ISP either
}

}  // namespace
}  // namespace mkii::cli
