// SPDX-License-Identifier: GPL-3.0-or-later
// ISP packets with values that are not the part's: the simulated part answers as the chip
// does (Atmel AVR068 for the packet fields, the datasheets' serial programming instructions).

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "commands/emulator_mode.h"
#include "commands/isp_commands.h"
#include "tests/commands/command_fixture.h"

namespace mkii::testing {
namespace {

using sim::TargetMemory;

class IspValuesTest : public CommandTest {
 protected:
  // A board with the part, in programming mode with its flash and EEPROM erased.
  void UsePart(const char* name) {
    part_ = FindDeviceProfile(name);
    ASSERT_NE(part_, nullptr);
    ReleaseEmulatorDevice();
    sim::EmulatorOptions options;
    options.profile = part_;
    sim::Bench::Instance().Reset(options);
    Emulator().PrepareSession();
    ASSERT_EQ(SetEmulatorMode(EmulatorMode::Isp), kStatusOk);
    ASSERT_EQ(IspSetClock(kIspClockFactoryPart), kStatusOk);
    ASSERT_EQ(IspEnterProgrammingMode(Own()), kStatusOk);
    ASSERT_EQ(IspChipErase(Own()), kStatusOk);
  }
  const IspTiming& Own() const { return IspTimingFor(*part_); }
  // The part's values with one change.
  IspTiming With(const std::function<void(IspTiming&)>& change) const {
    IspTiming values = Own();
    change(values);
    return values;
  }
  static uint8_t ProgramFlashPage(const IspTiming& values, uint8_t fill, size_t size) {
    EXPECT_EQ(IspLoadAddress(0), kStatusOk);
    IspOutcome outcome;
    IspProgramFlash(std::vector<uint8_t>(size, fill), values, &outcome);
    return outcome.status;
  }

  const DeviceProfile* part_ = nullptr;
};

// The mode byte and instructions of a flash page write (AVR068 CMD_PROGRAM_FLASH_ISP): the
// part writes only when loaded with its own load instruction and told its own page write,
// in page mode; a value poll reads back with the read instruction, or never sees the data.
TEST_F(IspValuesTest, AFlashWriteWithValuesNotThePartsFailsAsOnTheChip) {
  const struct {
    const char* what;
    std::function<void(IspTiming&)> change;
    uint8_t status;
    bool written;
  } cases[] = {
      {"the part's own values", [](IspTiming&) {}, isp::kStatusOk, true},
      {"word mode on a paged part, RDY/BSY", [](IspTiming& v) { v.flash.mode = 0x08; }, isp::kStatusOk, false},
      {"word mode on a paged part, value polling",
       [](IspTiming& v) {
         v.flash.mode = 0x04;
         v.flash.instructions[2] = 0x20;
       },
       isp::kStatusTimeout, false},
      {"a page write that is not the part's", [](IspTiming& v) { v.flash.instructions[1] = 0x4D; }, isp::kStatusOk,
       false},
      {"a load that is not the part's", [](IspTiming& v) { v.flash.instructions[0] = 0xC1; }, isp::kStatusOk, false},
      {"value polling without the read instruction", [](IspTiming& v) { v.flash.mode = 0x21; }, isp::kStatusTimeout,
       true},
  };
  UsePart("ATmega328P");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(IspChipErase(Own()), kStatusOk);
    EXPECT_EQ(ProgramFlashPage(With(c.change), 0x5A, part_->flashPageSize), c.status);
    EXPECT_EQ(Emulator().Target().ReadByte(TargetMemory::Flash, 1), c.written ? 0x5A : 0xFF);
  }
}

// The ATmega128 has no EEPROM page instructions: a page-mode EEPROM write leaves the EEPROM
// as it was, reported as done (RDY/BSY says ready); its own byte writes take.
TEST_F(IspValuesTest, EepromPageModeOnAPartWithoutEepromPagesWritesNothing) {
  UsePart("ATmega128");
  const std::vector<uint8_t> data{0x11, 0x22, 0x33, 0x44};
  const IspTiming paged = With([](IspTiming& v) { v.eeprom = {0x41, 20, {0xC1, 0xC2, 0x00}, {0x00, 0x00}}; });
  ASSERT_EQ(IspLoadAddress(0), kStatusOk);
  EXPECT_EQ(IspProgramEeprom(data, paged), kStatusOk);
  EXPECT_EQ(Emulator().Target().Read(TargetMemory::Eeprom, 0, 4), std::vector<uint8_t>(4, 0xFF));
  ASSERT_EQ(IspLoadAddress(0), kStatusOk);
  EXPECT_EQ(IspProgramEeprom(data, Own()), kStatusOk);
  EXPECT_EQ(Emulator().Target().Read(TargetMemory::Eeprom, 0, 4), data);
}

// Programming enable (AVR068 CMD_ENTER_PROGMODE_ISP): the emulator compares the byte at the
// poll index with the poll value; outside the four bytes there is none, and index 0 checks
// nothing, so a part that did not answer is reported in programming mode.
TEST_F(IspValuesTest, AProgrammingEnablePollIndexOutsideTheAnswerFails) {
  UsePart("ATmega328P");
  const struct {
    uint8_t index;
    bool entered;
  } cases[] = {{3, true}, {2, false}, {4, false}, {5, false}, {0xFF, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.index});
    ASSERT_EQ(IspLeaveProgrammingMode(), kStatusOk);
    IspOutcome outcome;
    const AgentStatus status = IspEnterProgrammingMode(With([&](IspTiming& v) { v.pollIndex = c.index; }), &outcome);
    EXPECT_EQ(status, c.entered ? kStatusOk : kStatusFailed);
    EXPECT_EQ(outcome.status, c.entered ? isp::kStatusOk : isp::kStatusFailed);
  }
  // An SCK too fast for the part: nothing answers, yet index 0 reports success; the next
  // command finds the part out of programming mode.
  ASSERT_EQ(IspSetClock(5), kStatusOk);
  EXPECT_EQ(IspEnterProgrammingMode(With([](IspTiming& v) { v.pollIndex = 0; })), kStatusOk);
  uint8_t value = 0;
  IspOutcome outcome;
  EXPECT_EQ(IspReadSignature(Own(), 0, value, &outcome), kStatusFailed);
  EXPECT_EQ(outcome.status, isp::kStatusFailed);
}

// A read's answer index (AVR068 CMD_READ_FUSE_ISP, RetAddr) picks one of the four bytes the
// part shifts out: only the fourth holds the value; another gives an echo of the
// instruction, and outside the four nothing the part sent. Each is reported as read.
TEST_F(IspValuesTest, AReadAnswerIndexOtherThanThePartsGivesAWrongValue) {
  UsePart("ATmega328P");
  const struct {
    uint8_t index;
    uint8_t value;
  } cases[] = {{4, 0x95}, {3, 0x00}, {2, 0x30}, {5, 0x00}, {0, 0x00}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.index});
    uint8_t value = 0xAA;
    ASSERT_EQ(IspReadSignature(With([&](IspTiming& v) { v.signaturePollIndex = c.index; }), 1, value), kStatusOk);
    EXPECT_EQ(value, c.value);
  }
  uint8_t low = 0xAA;
  ASSERT_EQ(IspReadFuse(With([](IspTiming& v) { v.fusePollIndex = 5; }), 0, low), kStatusOk);
  EXPECT_EQ(low, 0x00) << "every fuse bit seemingly programmed";
}

}  // namespace
}  // namespace mkii::testing
