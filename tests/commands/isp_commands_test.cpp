// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/isp_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

#include "commands/breakpoints.h"
#include "commands/debugwire_commands.h"
#include "commands/emulator_mode.h"
#include "commands/execution.h"
#include "commands/parameters.h"
#include "commands/programming_mode.h"
#include "tests/commands/command_fixture.h"

namespace mkii::testing {
namespace {

using sim::FaultRule;
using sim::TargetMemory;

constexpr uint8_t kLow = 0;
constexpr uint8_t kHigh = 1;
constexpr uint8_t kExtended = 2;

class IspCommandsTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_EQ(SetEmulatorMode(EmulatorMode::Isp), kStatusOk);
    ASSERT_EQ(IspSetClock(kIspClockFactoryPart), kStatusOk);
    Emulator().ClearLog();
  }

  // A board with another part (or a part of the test's own making).
  void UsePart(const DeviceProfile& part) {
    ReleaseEmulatorDevice();
    sim::EmulatorOptions options;
    options.profile = &part;
    sim::Bench::Instance().Reset(options);
    ASSERT_EQ(SetEmulatorMode(EmulatorMode::Isp), kStatusOk);
    ASSERT_EQ(IspSetClock(kIspClockFactoryPart), kStatusOk);
  }

  // The board's part's serial programming values.
  static const IspTiming& Values() { return IspTimingFor(Emulator().Profile()); }

  // The ISP packets of that id the emulator received since its log was cleared.
  static size_t PacketsSent(uint8_t id) {
    return static_cast<size_t>(std::ranges::count_if(Emulator().CommandLog(), [id](const auto& command) {
      return command.body.size() > 3 && command.body[0] == kCmdIspPacket && command.body[3] == id;
    }));
  }
  static size_t LoadAddressesSent() { return PacketsSent(isp::kLoadAddress); }

  // Writes one fuse byte in a programming session of its own; its leaving makes it take effect.
  static void WriteFuseAndRelease(uint8_t fuse, uint8_t value) {
    ASSERT_EQ(IspEnterProgrammingMode(Values()), kStatusOk);
    ASSERT_EQ(IspProgramFuse(fuse, value), kStatusOk);
    ASSERT_EQ(IspLeaveProgrammingMode(), kStatusOk);
  }

  static IspOutcome EnterRefused() {
    IspOutcome outcome;
    EXPECT_EQ(IspEnterProgrammingMode(Values(), &outcome), kStatusFailed);
    return outcome;
  }
};

TEST_F(IspCommandsTest, ProgrammingEnableTravelsInOnePacket) {
  ASSERT_EQ(IspEnterProgrammingMode(Values()), kStatusOk);
  const std::vector<uint8_t> expected{0x2F, 0x02, 0x00, 0x10, 200, 100, 25, 32, 0, 0x53, 3, 0xAC, 0x53, 0x00, 0x00};
  EXPECT_EQ(SentBodies().back(), expected);
  EXPECT_EQ(Emulator().McuState(), sim::kMcuProgramming);
  ASSERT_EQ(IspLeaveProgrammingMode(), kStatusOk);
  EXPECT_EQ(Emulator().McuState(), sim::kMcuStopped);
}

TEST_F(IspCommandsTest, EveryMemoryRoundTrips) {
  const DeviceProfile& part = Emulator().Profile();
  ASSERT_EQ(IspEnterProgrammingMode(IspTimingFor(part)), kStatusOk);
  ASSERT_EQ(IspChipErase(IspTimingFor(part)), kStatusOk);

  std::array<uint8_t, 3> signature{};
  for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(IspReadSignature(Values(), i, signature[i]), kStatusOk);
  EXPECT_EQ(signature, part.signature);
  uint8_t calibration = 0;
  ASSERT_EQ(IspReadOsccal(Values(), 0, calibration), kStatusOk);
  EXPECT_EQ(calibration, part.osccal[0]);

  // The second page, so the address the load sets is the one written.
  std::vector<uint8_t> page(part.flashPageSize);
  std::iota(page.begin(), page.end(), uint8_t{1});
  ASSERT_EQ(IspLoadAddress(part.flashPageSize / 2), kStatusOk);
  ASSERT_EQ(IspProgramFlash(page, IspTimingFor(part)), kStatusOk);
  EXPECT_EQ(Emulator().Target().Read(TargetMemory::Flash, part.flashPageSize, part.flashPageSize), page);
  EXPECT_EQ(Emulator().Target().ReadByte(TargetMemory::Flash, 0), 0xFF);
  std::vector<uint8_t> readBack(part.flashPageSize);
  ASSERT_EQ(IspLoadAddress(part.flashPageSize / 2), kStatusOk);
  ASSERT_EQ(IspReadFlash(readBack), kStatusOk);
  EXPECT_EQ(readBack, page);

  const std::array<uint8_t, 3> eeprom{0x12, 0x34, 0x56};
  ASSERT_EQ(IspLoadAddress(10), kStatusOk);
  ASSERT_EQ(IspProgramEeprom(eeprom, Values()), kStatusOk);
  std::array<uint8_t, 3> eepromBack{};
  ASSERT_EQ(IspLoadAddress(10), kStatusOk);
  ASSERT_EQ(IspReadEeprom(eepromBack), kStatusOk);
  EXPECT_EQ(eepromBack, eeprom);

  ASSERT_EQ(IspProgramFuse(kLow, 0xE4), kStatusOk);
  uint8_t low = 0;
  ASSERT_EQ(IspReadFuse(Values(), kLow, low), kStatusOk);
  EXPECT_EQ(low, 0xE4);
  ASSERT_EQ(IspProgramLock(0xFC), kStatusOk);
  uint8_t lock = 0;
  ASSERT_EQ(IspReadLock(Values(), lock), kStatusOk);
  EXPECT_EQ(lock, 0xFC);
  ASSERT_EQ(IspLeaveProgrammingMode(), kStatusOk);
}

// Above 64 K words the part needs its extended address loaded, which only bit 31 of the load
// asks for: without it the upper byte stays what the part had (0 after programming enable).
TEST_F(IspCommandsTest, TheExtendedAddressIsLoadedOnlyWhenAskedFor) {
  const DeviceProfile& part = *FindDeviceProfile("ATmega2560");
  UsePart(part);
  ASSERT_EQ(IspEnterProgrammingMode(IspTimingFor(part)), kStatusOk);
  std::vector<uint8_t> page(part.flashPageSize, 0x5A);
  constexpr uint32_t kHighWord = 0x10000;           // byte 0x20000
  ASSERT_EQ(IspLoadAddress(kHighWord), kStatusOk);  // the bit forgotten
  ASSERT_EQ(IspProgramFlash(page, IspTimingFor(part)), kStatusOk);
  EXPECT_EQ(Emulator().Target().ReadByte(TargetMemory::Flash, 0), 0x5A);
  EXPECT_EQ(Emulator().Target().ReadByte(TargetMemory::Flash, 2 * kHighWord), 0xFF);
  page.assign(part.flashPageSize, 0x33);
  ASSERT_EQ(IspLoadAddress(kHighWord | isp::kExtendedAddress), kStatusOk);
  ASSERT_EQ(IspProgramFlash(page, IspTimingFor(part)), kStatusOk);
  EXPECT_EQ(Emulator().Target().ReadByte(TargetMemory::Flash, 2 * kHighWord), 0x33);
  ASSERT_EQ(IspLoadAddress(kHighWord + part.flashPageSize / 2), kStatusOk);  // the part keeps the extended byte
  ASSERT_EQ(IspProgramFlash(page, IspTimingFor(part)), kStatusOk);
  EXPECT_EQ(Emulator().Target().ReadByte(TargetMemory::Flash, 2 * kHighWord + part.flashPageSize), 0x33);
  ASSERT_EQ(IspLeaveProgrammingMode(), kStatusOk);
}

TEST_F(IspCommandsTest, BadArgumentsSendNothing) {
  ASSERT_EQ(IspEnterProgrammingMode(Values()), kStatusOk);
  Emulator().ClearLog();
  std::vector<uint8_t> tooLong(isp::kMaxBlock + 2);
  std::vector<uint8_t> odd(3);
  std::vector<uint8_t> none;
  uint8_t value = 0;
  EXPECT_EQ(IspProgramFlash(tooLong, Values()), kStatusFailed);
  EXPECT_EQ(IspProgramFlash(odd, Values()), kStatusFailed);
  EXPECT_EQ(IspReadFlash(none), kStatusFailed);
  EXPECT_EQ(IspReadEeprom(tooLong), kStatusFailed);
  EXPECT_EQ(IspReadFuse(Values(), 3, value), kStatusFailed);
  EXPECT_EQ(IspProgramFuse(3, 0xFF), kStatusFailed);
  EXPECT_EQ(IspReadSignature(Values(), 3, value), kStatusFailed);
  EXPECT_TRUE(Emulator().CommandLog().empty());
}

TEST_F(IspCommandsTest, RefusalsAreNotTransferFailures) {
  // Another mode: the emulator refuses the packet itself.
  ASSERT_EQ(SetEmulatorMode(EmulatorMode::Jtag), kStatusOk);
  IspOutcome outcome = EnterRefused();
  EXPECT_EQ(outcome.response, sim::kRspIllegalEmulatorMode);
  ASSERT_EQ(SetEmulatorMode(EmulatorMode::Isp), kStatusOk);

  // No programming enable yet: the part does not listen.
  uint8_t value = 0;
  EXPECT_EQ(IspReadLock(Values(), value, &outcome), kStatusFailed);
  EXPECT_EQ(outcome.response, kRspSpiData);
  EXPECT_EQ(outcome.status, isp::kStatusFailed);

  Emulator().Target().SetTargetVoltageMv(0);
  EXPECT_EQ(EnterRefused().response, sim::kRspNoTargetPower);
  EXPECT_TRUE(report_.Lines().empty());
}

TEST_F(IspCommandsTest, LostReplyIsATransferFailure) {
  Emulator().AddFaultRule(FaultRule::DropReply().OnCommand(sim::kCmndIspPacket));
  uint8_t value = 0;
  EXPECT_EQ(IspReadSignature(Values(), 0, value), kStatusTransferFailed);
  EXPECT_EQ(report_.Lines(), std::vector<std::string>{TransferLine(usb::kTimeout)});
}

// SCK high and low must each last 2 of the target's clocks: at most a quarter of its clock.
// Too fast, the part does not echo programming enable; made too fast in programming mode, it
// falls out of step and answers nothing sound until the next programming enable.
TEST_F(IspCommandsTest, SckFasterThanTheTargetClockAllowsIsNotFollowed) {
  ASSERT_EQ(IspSetClock(5), kStatusOk);  // 1.07 MHz, for a factory part at 1 MHz
  EXPECT_EQ(EnterRefused().status, isp::kStatusFailed);
  ASSERT_EQ(IspSetClock(16), kStatusOk);  // 334 kHz: below half the clock, above a quarter
  EXPECT_EQ(EnterRefused().status, isp::kStatusFailed);
  ASSERT_EQ(IspSetClock(kIspClockFactoryPart), kStatusOk);
  ASSERT_EQ(IspEnterProgrammingMode(Values()), kStatusOk);
  const uint8_t signature = Emulator().Profile().signature[0];
  uint8_t value = 0;
  for (const uint8_t setting : {uint8_t{5}, kIspClockFactoryPart}) {
    ASSERT_EQ(IspSetClock(setting), kStatusOk);
    ASSERT_EQ(IspReadSignature(Values(), 0, value), kStatusOk);
    EXPECT_EQ(value, 0xFF) << "setting " << int{setting};
  }
  ASSERT_EQ(IspEnterProgrammingMode(Values()), kStatusOk);
  ASSERT_EQ(IspReadSignature(Values(), 0, value), kStatusOk);
  EXPECT_EQ(value, signature);

  WriteFuseAndRelease(kLow, 0xE4);       // the calibrated RC oscillator at 8 MHz
  ASSERT_EQ(IspSetClock(2), kStatusOk);  // 2675 kHz: more than a quarter
  EXPECT_EQ(EnterRefused().status, isp::kStatusFailed);
  ASSERT_EQ(IspSetClock(3), kStatusOk);  // 1783 kHz
  EXPECT_EQ(IspEnterProgrammingMode(Values()), kStatusOk);
}

// An answer the emulator damaged or cut short: its echoed command, its length and its
// closing status are each checked, and the value asked for is left as it was.
TEST_F(IspCommandsTest, ADamagedAnswerIsARefusalAndGivesNoValue) {
  constexpr uint8_t kReadLock = 0x1A;
  constexpr uint8_t kReadFlash = 0x14;
  const struct {
    const char* what;
    std::vector<uint8_t> body;
  } cases[] = {
      {"another command echoed", {kRspSpiData, 0x1B, 0x00, 0x5A, 0x00}},
      {"too short", {kRspSpiData, kReadLock, 0x00}},
      {"too long", {kRspSpiData, kReadLock, 0x00, 0x5A, 0x00, 0x00}},
      {"closing status failed", {kRspSpiData, kReadLock, 0x00, 0x5A, 0xC0}},
  };
  ASSERT_EQ(IspEnterProgrammingMode(Values()), kStatusOk);
  for (const auto& c : cases) {
    Emulator().AddFaultRule(FaultRule::ReplyWithBody(c.body).OnCommand(sim::kCmndIspPacket));
    uint8_t lock = 0x11;
    EXPECT_EQ(IspReadLock(Values(), lock), kStatusFailed) << c.what;
    EXPECT_EQ(lock, 0x11) << c.what;
  }
  // A block read answered with fewer bytes than asked: nothing is read past its end.
  Emulator().AddFaultRule(
      FaultRule::ReplyWithBody({kRspSpiData, kReadFlash, 0x00, 0x01, 0x02, 0x00}).OnCommand(sim::kCmndIspPacket));
  std::vector<uint8_t> flash(64, 0x11);
  EXPECT_EQ(IspReadFlash(flash), kStatusFailed);
  EXPECT_EQ(flash, std::vector<uint8_t>(64, 0x11));
  EXPECT_TRUE(report_.Lines().empty()) << "a refusal, not a link failure";
  uint8_t lock = 0;
  EXPECT_EQ(IspReadLock(Values(), lock), kStatusOk);
  EXPECT_EQ(lock, 0xFF);
}

// A chip erase keeps the EEPROM with EESAVE programmed and erases it without.
TEST_F(IspCommandsTest, AChipEraseKeepsTheEepromOnlyWithEesave) {
  const DeviceProfile& part = Emulator().Profile();
  const FuseFieldInfo* eesave = FindFuseField(part, "EESAVE");
  ASSERT_NE(eesave, nullptr);
  const std::array<uint8_t, 1> data{0x5A};
  for (const bool keep : {true, false}) {
    ASSERT_EQ(IspEnterProgrammingMode(IspTimingFor(part)), kStatusOk);
    const uint8_t fuse = Emulator().Target().ReadByte(TargetMemory::Fuses, eesave->byte);
    ASSERT_EQ(IspProgramFuse(eesave->byte, static_cast<uint8_t>(keep ? fuse & ~eesave->mask : fuse | eesave->mask)),
              kStatusOk);
    ASSERT_EQ(IspLoadAddress(3), kStatusOk);
    ASSERT_EQ(IspProgramEeprom(data, Values()), kStatusOk);
    ASSERT_EQ(IspChipErase(IspTimingFor(part)), kStatusOk);
    EXPECT_EQ(Emulator().Target().ReadByte(TargetMemory::Eeprom, 3), keep ? 0x5A : 0xFF) << "EESAVE " << !keep;
    ASSERT_EQ(IspLeaveProgrammingMode(), kStatusOk);
  }
}

// What only a chip erase undoes: a page write clears bits, lock bits are only programmed,
// and under a lock the flash stays as it is. The ATmega128 polls the value written: a
// write the flash does not hold times out.
TEST_F(IspCommandsTest, WithoutAChipEraseWritesOnlyClearBitsAndALockKeepsTheFlash) {
  const DeviceProfile& part = Emulator().Profile();
  ASSERT_EQ(part.name, "ATmega128");
  const IspTiming timing = IspTimingFor(part);
  const auto writePage = [&](uint8_t value) {
    EXPECT_EQ(IspLoadAddress(0), kStatusOk);
    IspOutcome outcome;
    IspProgramFlash(std::vector<uint8_t>(part.flashPageSize, value), timing, &outcome);
    return outcome.status;
  };
  const auto flash = [] { return Emulator().Target().ReadByte(TargetMemory::Flash, 0); };
  ASSERT_EQ(IspEnterProgrammingMode(timing), kStatusOk);
  ASSERT_EQ(IspChipErase(timing), kStatusOk);
  EXPECT_EQ(writePage(0xF0), isp::kStatusOk);
  EXPECT_EQ(writePage(0x3C), isp::kStatusTimeout);
  EXPECT_EQ(flash(), 0x30);
  uint8_t lock = 0;
  ASSERT_EQ(IspProgramLock(0xFE), kStatusOk);  // lock mode 2: no more programming
  EXPECT_EQ(writePage(0x00), isp::kStatusTimeout);
  EXPECT_EQ(flash(), 0x30);
  ASSERT_EQ(IspProgramLock(0xFC), kStatusOk);
  ASSERT_EQ(IspProgramLock(0xFF), kStatusOk);
  ASSERT_EQ(IspReadLock(Values(), lock), kStatusOk);
  EXPECT_EQ(lock, 0xFC);
  ASSERT_EQ(IspChipErase(timing), kStatusOk);
  ASSERT_EQ(IspReadLock(Values(), lock), kStatusOk);
  EXPECT_EQ(lock, 0xFF);
  EXPECT_EQ(flash(), 0xFF);
}

// From 12 MHz on SCK high and low last 3 of the target's clocks: on a 16 MHz crystal SCK is at
// most 2.667 MHz, which 2675 kHz (not above a quarter) already passes.
TEST_F(IspCommandsTest, FromTwelveMegahertzSckTakesThreeClocksAHalfPeriod) {
  ReleaseEmulatorDevice();
  sim::EmulatorOptions options;
  options.boardClocks = sim::BoardClockBit(ClockSource::Crystal);
  options.boardClockHz = 16000000;
  sim::Bench::Instance().Reset(options);
  ASSERT_EQ(SetEmulatorMode(EmulatorMode::Isp), kStatusOk);
  ASSERT_EQ(IspSetClock(kIspClockFactoryPart), kStatusOk);
  const DeviceProfile& part = Emulator().Profile();
  const auto crystal = static_cast<uint8_t>(part.clockSources.find('C'));
  WriteFuseAndRelease(kLow, static_cast<uint8_t>((part.lowFuse & 0xF0) | crystal));
  ASSERT_EQ(IspSetClock(2), kStatusOk);  // 2675 kHz
  EXPECT_EQ(EnterRefused().status, isp::kStatusFailed);
  ASSERT_EQ(IspSetClock(3), kStatusOk);  // 1783 kHz
  EXPECT_EQ(IspEnterProgrammingMode(Values()), kStatusOk);
}

// Above 64 K words the part keeps its extended address byte until the next Load Extended
// Address: the address goes out at the start and where that byte changes, and nowhere else.
TEST_F(IspCommandsTest, TheAddressIsLoadedOnlyWhereTheCountOrTheExtendedByteNeedsIt) {
  const DeviceProfile* part = FindDeviceProfile("ATmega2560");
  ASSERT_NE(part, nullptr);
  UsePart(*part);
  const IspTiming timing = IspTimingFor(*part);
  ASSERT_EQ(IspEnterProgrammingMode(timing), kStatusOk);
  const uint32_t page = part->flashPageSize;
  const uint32_t first = 0x20000 - 2 * page;  // two pages below the 64 K-word boundary
  const auto pageOf = [&](uint32_t i) { return std::vector<uint8_t>(page, static_cast<uint8_t>(i + 1)); };
  Emulator().ClearLog();
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(IspSeekAddress((first + i * page) / 2 | isp::kExtendedAddress), kStatusOk);
    ASSERT_EQ(IspProgramFlash(pageOf(i), timing), kStatusOk);
  }
  std::vector<uint8_t> back(page);
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(IspSeekAddress((first + i * page) / 2 | isp::kExtendedAddress), kStatusOk);
    ASSERT_EQ(IspReadFlash(back), kStatusOk);
    EXPECT_EQ(back, pageOf(i)) << i;
    EXPECT_EQ(Emulator().Target().Read(TargetMemory::Flash, first + i * page, page), pageOf(i)) << i;
  }
  EXPECT_EQ(LoadAddressesSent(), 4u) << "the start and the boundary, writing and reading back";

  // A programming enable forgets the loaded address; the part, not sent its extended byte
  // again, stays in the 64 K words it has.
  ASSERT_EQ(IspEnterProgrammingMode(timing), kStatusOk);
  Emulator().ClearLog();
  ASSERT_EQ(IspSeekAddress(0x20000 / 2), kStatusOk);
  ASSERT_EQ(LoadAddressesSent(), 1u);
  ASSERT_EQ(IspProgramFlash(std::vector<uint8_t>(page, 0x00), timing), kStatusOk);
  EXPECT_EQ(Emulator().Target().Read(TargetMemory::Flash, 0, page), std::vector<uint8_t>(page, 0x00));
  EXPECT_EQ(Emulator().Target().Read(TargetMemory::Flash, 0x20000, page), pageOf(2));
}

// EEPROM by pages on a part that writes it so: each program command stops at its page's end,
// and the address goes out once, as each command moves the count on by its bytes.
TEST_F(IspCommandsTest, PagedEepromIsWrittenPageByPageFromOneLoadAddress) {
  const DeviceProfile* part = FindDeviceProfile("ATmega328P");
  ASSERT_NE(part, nullptr);
  UsePart(*part);
  ASSERT_GT(part->eepromPageSize, 1u);
  const IspTiming& timing = IspTimingFor(*part);
  ASSERT_EQ(IspEnterProgrammingMode(timing), kStatusOk);
  const uint32_t start = part->eepromPageSize / 2;  // from the middle of the first page
  std::vector<uint8_t> data(2 * part->eepromPageSize + 1);
  std::iota(data.begin(), data.end(), uint8_t{0x10});
  Emulator().ClearLog();
  size_t commands = 0;
  for (size_t done = 0, block = 0; done < data.size(); done += block, ++commands) {
    const auto address = static_cast<uint32_t>(start + done);
    block = std::min(IspEepromBlock(*part, address), data.size() - done);
    EXPECT_EQ((address + block) % part->eepromPageSize == 0, done + block < data.size()) << done;
    ASSERT_EQ(IspSeekAddress(address), kStatusOk);
    ASSERT_EQ(IspProgramEeprom(std::span(data).subspan(done, block), timing), kStatusOk);
  }
  EXPECT_EQ(LoadAddressesSent(), 1u);
  EXPECT_EQ(PacketsSent(isp::kProgramEeprom), commands);
  EXPECT_EQ(commands, 3u);
  EXPECT_EQ(Emulator().Target().Read(TargetMemory::Eeprom, start, static_cast<uint32_t>(data.size())), data);
  ASSERT_EQ(IspLeaveProgrammingMode(), kStatusOk);
}

TEST_F(IspCommandsTest, SpienCannotBeWrittenOverIsp) {
  const DeviceProfile& part = Emulator().Profile();
  const FuseFieldInfo* spien = FindFuseField(part, "SPIEN");
  ASSERT_NE(spien, nullptr);
  WriteFuseAndRelease(spien->byte, static_cast<uint8_t>(part.highFuse | spien->mask));
  EXPECT_EQ(Emulator().Target().ReadByte(TargetMemory::Fuses, spien->byte) & spien->mask, 0);
  EXPECT_EQ(IspEnterProgrammingMode(Values()), kStatusOk);
}

TEST_F(IspCommandsTest, RstdisblEndsIspOnceReleased) {
  const DeviceProfile* part = FindDeviceProfile("ATmega325");
  ASSERT_NE(part, nullptr);
  UsePart(*part);
  const FuseFieldInfo* rstdisbl = FindFuseField(*part, "RSTDISBL");
  ASSERT_NE(rstdisbl, nullptr);
  WriteFuseAndRelease(rstdisbl->byte, static_cast<uint8_t>(part->extendedFuse & ~rstdisbl->mask));
  EXPECT_EQ(EnterRefused().status, isp::kStatusFailed);
}

TEST_F(IspCommandsTest, ClockTheBoardLacksEndsIsp) {
  const DeviceProfile& part = Emulator().Profile();
  const auto crystal = static_cast<uint8_t>(part.clockSources.find('C'));
  ASSERT_NE(crystal, static_cast<uint8_t>(std::string_view::npos));
  WriteFuseAndRelease(kLow, static_cast<uint8_t>((part.lowFuse & 0xF0) | crystal));
  EXPECT_EQ(EnterRefused().status, isp::kStatusFailed);
}

TEST_F(IspCommandsTest, LockModeThreeKeepsFlashAndFusesAndHidesThem) {
  ASSERT_EQ(IspEnterProgrammingMode(Values()), kStatusOk);
  Emulator().Target().WriteByte(TargetMemory::Flash, 0, 0x5A);
  ASSERT_EQ(IspProgramLock(0xFC), kStatusOk);
  ASSERT_EQ(IspProgramFuse(kLow, 0xE4), kStatusOk);
  EXPECT_EQ(Emulator().Target().ReadByte(TargetMemory::Fuses, kLow), Emulator().Profile().lowFuse);
  std::array<uint8_t, 2> flash{};
  ASSERT_EQ(IspLoadAddress(0), kStatusOk);
  ASSERT_EQ(IspReadFlash(flash), kStatusOk);
  EXPECT_EQ(flash, (std::array<uint8_t, 2>{0xFF, 0xFF}));
  ASSERT_EQ(IspChipErase(Values()), kStatusOk);  // clears the lock again
  uint8_t lock = 0;
  ASSERT_EQ(IspReadLock(Values(), lock), kStatusOk);
  EXPECT_EQ(lock, 0xFF);
}

// A part with debugWIRE as the non-JTAG parts have it: DWEN in a spare bit of a JTAG part's
// extended fuse, so the hand-over between ISP and debugWIRE can be followed.
constexpr uint8_t kDwenMask = 0x08;

const DeviceProfile& PartWithDebugWire() {
  static const std::vector<FuseFieldInfo> fields = [] {
    const DeviceProfile* base = FindDeviceProfile("ATmega325");
    std::vector<FuseFieldInfo> all(base->fuseFields.begin(), base->fuseFields.end());
    all.insert(all.begin(), FuseFieldInfo{"DWEN", kExtended, kDwenMask, "debugWIRE enable"});
    return all;
  }();
  static const DeviceProfile part = [] {
    DeviceProfile copy = *FindDeviceProfile("ATmega325");
    copy.fuseFields = fields;
    return copy;
  }();
  return part;
}

class DebugWireHandOverTest : public IspCommandsTest {
 protected:
  void SetUp() override {
    IspCommandsTest::SetUp();
    UsePart(PartWithDebugWire());
  }

  static void PowerCycle() {
    Emulator().Target().SetTargetVoltageMv(0);
    uint8_t mode = 0;
    uint32_t length = 0;
    ASSERT_EQ(GetParameter(kParamEmulatorMode, {&mode, 1}, &length), kStatusOk);  // the emulator sees it off
    Emulator().Target().SetTargetVoltageMv(sim::kDefaultTargetVoltageMv);
  }

  static AgentStatus SyncInDebugWire(uint8_t* response = nullptr) {
    EXPECT_EQ(SetEmulatorMode(EmulatorMode::DebugWire), kStatusOk);
    return DebugWireSync(response);
  }
};

TEST_F(DebugWireHandOverTest, DwenTakesTheResetPinFromIspUntilDebugWireIsLeft) {
  uint8_t response = 0;
  EXPECT_EQ(SyncInDebugWire(&response), kStatusFailed);  // DWEN unprogrammed
  EXPECT_EQ(response, kRspDebugWireSyncFailed);

  ASSERT_EQ(SetEmulatorMode(EmulatorMode::Isp), kStatusOk);
  WriteFuseAndRelease(kExtended, static_cast<uint8_t>(PartWithDebugWire().extendedFuse & ~kDwenMask));
  EXPECT_EQ(EnterRefused().status, isp::kStatusFailed);  // the reset pin is debugWIRE's now
  EXPECT_EQ(SyncInDebugWire(), kStatusFailed);           // ... but only after a power cycle

  PowerCycle();
  EXPECT_EQ(SyncInDebugWire(), kStatusOk);
  ASSERT_EQ(DebugWireDisable(), kStatusOk);
  ASSERT_EQ(SetEmulatorMode(EmulatorMode::Isp), kStatusOk);
  WriteFuseAndRelease(kExtended, PartWithDebugWire().extendedFuse);  // DWEN off for good

  PowerCycle();
  EXPECT_EQ(SyncInDebugWire(), kStatusFailed);
  ASSERT_EQ(SetEmulatorMode(EmulatorMode::Isp), kStatusOk);
  EXPECT_EQ(IspEnterProgrammingMode(Values()), kStatusOk);
}

TEST_F(DebugWireHandOverTest, LeavingDebugWireLastsUntilThePowerCycle) {
  WriteFuseAndRelease(kExtended, static_cast<uint8_t>(PartWithDebugWire().extendedFuse & ~kDwenMask));
  PowerCycle();
  ASSERT_EQ(SyncInDebugWire(), kStatusOk);
  ASSERT_EQ(DebugWireDisable(), kStatusOk);
  PowerCycle();
  ASSERT_EQ(SetEmulatorMode(EmulatorMode::Isp), kStatusOk);
  EXPECT_EQ(EnterRefused().status, isp::kStatusFailed);
  EXPECT_EQ(SyncInDebugWire(), kStatusOk);
}

// The datasheets' debugWIRE chapter: the lock bits must be unprogrammed for debugWIRE to work.
TEST_F(DebugWireHandOverTest, LockBitsKeepDebugWireFromAnswering) {
  ASSERT_EQ(IspEnterProgrammingMode(Values()), kStatusOk);
  ASSERT_EQ(IspProgramFuse(kExtended, static_cast<uint8_t>(PartWithDebugWire().extendedFuse & ~kDwenMask)), kStatusOk);
  ASSERT_EQ(IspProgramLock(0xFE), kStatusOk);
  ASSERT_EQ(IspLeaveProgrammingMode(), kStatusOk);
  PowerCycle();
  uint8_t response = 0;
  EXPECT_EQ(SyncInDebugWire(&response), kStatusFailed);
  EXPECT_EQ(response, kRspDebugWireSyncFailed);
}

// Once in debugWIRE, the debug set works as on JTAG, with the debugWIRE unit's one hardware
// breakpoint; programming is ISP's.
TEST_F(DebugWireHandOverTest, DebugWireDebugsButDoesNotProgram) {
  WriteFuseAndRelease(kExtended, static_cast<uint8_t>(PartWithDebugWire().extendedFuse & ~kDwenMask));
  ASSERT_EQ(SetEmulatorMode(EmulatorMode::DebugWire), kStatusOk);
  StoreDeviceDescriptor(BuildDeviceDescriptorBlock(PartWithDebugWire()));
  ASSERT_EQ(SetDeviceDescriptor(GetStoredDeviceDescriptor()), kStatusOk);
  uint32_t pc = 1;
  Emulator().ClearLog();
  EXPECT_EQ(ReadProgramCounter(pc), kStatusFailed);  // no power cycle yet
  PowerCycle();
  ASSERT_EQ(DebugWireSync(), kStatusOk);
  ASSERT_EQ(WriteProgramCounter(0x20), kStatusOk);
  ASSERT_EQ(ReadProgramCounter(pc), kStatusOk);
  EXPECT_EQ(pc, 0x20u);
  EXPECT_EQ(PlaceBreak(sim::kBreakTypeProgram, 0, 0x40, sim::kBreakModeProgram), kStatusOk);  // a BREAK
  EXPECT_NE(PlaceBreak(sim::kBreakTypeProgram, 1, 0x50, sim::kBreakModeProgram), kStatusOk);  // no comparator
  EXPECT_NE(PlaceBreak(sim::kBreakTypeData, 1, 0x100, sim::kBreakModeWrite), kStatusOk);
  EXPECT_NE(EnterProgrammingMode(), kStatusOk);
}

}  // namespace
}  // namespace mkii::testing
