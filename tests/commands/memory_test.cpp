// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/memory.h"

#include <gtest/gtest.h>

#include <numeric>

#include "commands/programming_mode.h"
#include "tests/commands/command_fixture.h"

namespace mkii::testing {
namespace {

using sim::FaultRule;
using sim::TargetMemory;

constexpr uint32_t kPage = 256;  // the default part's flash page
constexpr uint32_t kEepromPage = 8;

std::vector<uint8_t> Header(uint8_t code, uint8_t type, uint32_t count, uint32_t address) {
  std::vector<uint8_t> body{code, type};
  for (int shift = 0; shift < 32; shift += 8) body.push_back(static_cast<uint8_t>(count >> shift));
  for (int shift = 0; shift < 32; shift += 8) body.push_back(static_cast<uint8_t>(address >> shift));
  return body;
}

std::vector<uint8_t> ReadCommand(uint8_t type, uint32_t count, uint32_t address) {
  return Header(0x05, type, count, address);
}

// The header part of a logged write-memory body.
std::vector<uint8_t> WriteHeaderOf(const std::vector<uint8_t>& body) { return {body.begin(), body.begin() + 10}; }

uint8_t Pattern(uint32_t address) { return static_cast<uint8_t>(address * 7 + 3); }

class MemoryTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    std::vector<uint8_t> flash(4 * kPage);
    for (uint32_t i = 0; i < flash.size(); ++i) flash[i] = Pattern(i);
    Emulator().Target().Write(TargetMemory::Flash, 0, flash);
    SendDefaultDescriptor();
    ASSERT_EQ(EnterProgrammingMode(), kStatusOk);
    Emulator().ClearLog();
  }

  static FlashPageCache& Cache() { return *GetFlashPageCache(); }

  // The read-memory commands among those sent.
  static std::vector<std::vector<uint8_t>> ReadsSent() {
    std::vector<std::vector<uint8_t>> reads;
    for (auto& body : SentBodies()) {
      if (body[0] == 0x05) reads.push_back(body);
    }
    return reads;
  }
};

TEST_F(MemoryTest, ReadAcrossAPageEndFetchesBothPagesOnce) {
  std::array<uint8_t, 4> bytes{};
  ASSERT_EQ(ReadMemoryBlock({kMemoryFlash, kPage - 2, bytes.data(), 4, nullptr}), kStatusOk);
  EXPECT_EQ(bytes, (std::array<uint8_t, 4>{Pattern(254), Pattern(255), Pattern(256), Pattern(257)}));
  EXPECT_EQ(SentBodies(), (std::vector<std::vector<uint8_t>>{ReadCommand(kMemoryFlash, kPage, 0),
                                                             ReadCommand(kMemoryFlash, kPage, kPage)}));
  EXPECT_TRUE(Cache().IsPageValid(0));
  EXPECT_TRUE(Cache().IsPageValid(1));

  Emulator().ClearLog();
  bytes.fill(0);
  ASSERT_EQ(ReadMemoryBlock({kMemoryFlash, kPage - 2, bytes.data(), 4, nullptr}), kStatusOk);
  EXPECT_EQ(bytes[3], Pattern(257));
  EXPECT_TRUE(SentBodies().empty());
}

TEST_F(MemoryTest, WholePageAtABoundaryAndZeroBytesAreOnePageEach) {
  std::vector<uint8_t> page(kPage);
  ASSERT_EQ(ReadMemoryBlock({kMemoryFlash, kPage, page.data(), kPage, nullptr}), kStatusOk);
  EXPECT_EQ(page[kPage - 1], Pattern(2 * kPage - 1));
  ASSERT_EQ(ReadMemoryBlock({kMemoryFlash, 2 * kPage + 40, nullptr, 0, nullptr}), kStatusOk);
  EXPECT_EQ(SentBodies(), (std::vector<std::vector<uint8_t>>{ReadCommand(kMemoryFlash, kPage, kPage),
                                                             ReadCommand(kMemoryFlash, kPage, 2 * kPage)}));
  EXPECT_TRUE(Cache().IsPageValid(2));
}

TEST_F(MemoryTest, OneByteFlashWriteRewritesTheWholePageAndLeavesItInvalid) {
  Emulator().Target().Fill(TargetMemory::Flash, 0xFF);
  uint8_t value = 0x5A;
  ASSERT_EQ(WriteMemoryBlock({kMemoryFlash, kPage + 5, &value, 1, nullptr}), kStatusOk);
  const auto bodies = SentBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], ReadCommand(kMemoryFlash, kPage, kPage));
  EXPECT_EQ(WriteHeaderOf(bodies[1]), Header(0x04, kMemoryFlash, kPage, kPage));
  std::vector<uint8_t> expected(kPage, 0xFF);
  expected[5] = value;
  EXPECT_EQ(std::vector<uint8_t>(bodies[1].begin() + 10, bodies[1].end()), expected);
  EXPECT_EQ(Emulator().Target().ReadByte(TargetMemory::Flash, kPage + 5), value);
  EXPECT_FALSE(Cache().IsPageValid(1));

  // A cached page is patched from the cache: only the write goes out, and the page is
  // fetched again by the next read.
  std::array<uint8_t, 1> byte{};
  ASSERT_EQ(ReadMemoryBlock({kMemoryFlash, kPage, byte.data(), 1, nullptr}), kStatusOk);
  Emulator().ClearLog();
  uint8_t second = 0x12;
  ASSERT_EQ(WriteMemoryBlock({kMemoryFlash, kPage + 6, &second, 1, nullptr}), kStatusOk);
  ASSERT_EQ(SentBodies().size(), 1u);
  EXPECT_EQ(SentBodies()[0][10 + 5], value);
  EXPECT_EQ(SentBodies()[0][10 + 6], second);
  EXPECT_FALSE(Cache().IsPageValid(1));
}

TEST_F(MemoryTest, ProgramAndFlashReadsShareCachedPages) {
  // Program memory is read in debug mode, flash in programming mode.
  std::array<uint8_t, 2> bytes{};
  ASSERT_EQ(LeaveProgrammingMode(), kStatusOk);
  ASSERT_EQ(ReadMemoryBlock({kMemoryProgram, 10, bytes.data(), 2, nullptr}), kStatusOk);
  ASSERT_EQ(EnterProgrammingMode(), kStatusOk);
  ASSERT_EQ(ReadMemoryBlock({kMemoryFlash, 20, bytes.data(), 2, nullptr}), kStatusOk);
  EXPECT_EQ(bytes, (std::array<uint8_t, 2>{Pattern(20), Pattern(21)}));
  ASSERT_EQ(ReadMemoryBlock({kMemoryFlash, kPage, bytes.data(), 2, nullptr}), kStatusOk);
  ASSERT_EQ(LeaveProgrammingMode(), kStatusOk);
  ASSERT_EQ(ReadMemoryBlock({kMemoryProgram, kPage + 8, bytes.data(), 2, nullptr}), kStatusOk);
  EXPECT_EQ(bytes, (std::array<uint8_t, 2>{Pattern(kPage + 8), Pattern(kPage + 9)}));
  EXPECT_EQ(ReadsSent(), (std::vector<std::vector<uint8_t>>{ReadCommand(kMemoryProgram, kPage, 0),
                                                            ReadCommand(kMemoryFlash, kPage, kPage)}));
}

TEST_F(MemoryTest, DirectReadTakesShortRepliesAndLongOnesOverflow) {
  std::array<uint8_t, 4> bytes{0xEE, 0xEE, 0xEE, 0xEE};
  ASSERT_EQ(ReadMemoryBlock({kMemorySignature, 0, bytes.data(), 3, nullptr}), kStatusOk);
  EXPECT_EQ(bytes, (std::array<uint8_t, 4>{0x1E, 0x97, 0x02, 0xEE}));
  EXPECT_EQ(SentBodies().back(), ReadCommand(kMemorySignature, 3, 0));

  bytes.fill(0xEE);
  Emulator().AddFaultRule(FaultRule::ReplyWithBody({sim::kRspMemory, 1, 2}).OnCommand(sim::kCmndReadMemory));
  ASSERT_EQ(ReadMemoryBlock({kMemoryEeprom, 0, bytes.data(), 4, nullptr}), kStatusOk);
  EXPECT_EQ(bytes, (std::array<uint8_t, 4>{1, 2, 0xEE, 0xEE}));

  // A longer reply overflows the read buffer (byte count + 11): on USB a failed transfer.
  Emulator().AddFaultRule(FaultRule::ReplyWithBody({sim::kRspMemory, 1, 2, 3}).OnCommand(sim::kCmndReadMemory));
  EXPECT_EQ(ReadMemoryBlock({kMemoryEeprom, 0, bytes.data(), 2, nullptr}), kStatusTransferFailed);
  EXPECT_EQ(report_.Lines(), std::vector<std::string>{TransferLine(sim::kStatusOverflow)});
}

TEST_F(MemoryTest, DirectAccessesSendTheTypesLowByte) {
  uint8_t fuse = 0x99;
  ASSERT_EQ(WriteMemoryBlock({0x100u | kMemoryFuses, 1, &fuse, 1, nullptr}), kStatusOk);
  std::vector<uint8_t> expected = Header(0x04, kMemoryFuses, 1, 1);
  expected.push_back(fuse);
  EXPECT_EQ(SentBodies().back(), expected);
  // Program memory writes (in debug mode) are direct and leave the cache alone.
  std::array<uint8_t, 2> bytes{};
  ASSERT_EQ(ReadMemoryBlock({kMemoryFlash, 0, bytes.data(), 2, nullptr}), kStatusOk);
  ASSERT_EQ(LeaveProgrammingMode(), kStatusOk);
  EXPECT_EQ(WriteMemoryBlock({kMemoryProgram, 0, bytes.data(), 2, nullptr}), kStatusOk);
  EXPECT_EQ(WriteHeaderOf(SentBodies().back()), Header(0x04, kMemoryProgram, 2, 0));
  EXPECT_TRUE(Cache().IsPageValid(0));
}

TEST_F(MemoryTest, FlashNeedsTheCacheAndSendsNothingWithoutIt) {
  DestroyFlashPageCache();
  std::array<uint8_t, 4> bytes{};
  EXPECT_EQ(ReadMemoryBlock({kMemoryFlash, 0, bytes.data(), 4, nullptr}), kStatusNoPageCache);
  EXPECT_EQ(ReadMemoryBlock({kMemoryProgram, 0, bytes.data(), 4, nullptr}), kStatusNoPageCache);
  EXPECT_EQ(WriteMemoryBlock({kMemoryFlash, 0, bytes.data(), 4, nullptr}), kStatusNoPageCache);
  EXPECT_TRUE(SentBodies().empty());
  InvalidateFlashPageCache();  // nothing to do
  EXPECT_EQ(WriteMemoryBlock({kMemoryEeprom, 0, bytes.data(), 4, nullptr}), kStatusOk);
}

TEST_F(MemoryTest, RequestsOverMoreThanTwoPagesAreSplitPageByPage) {
  std::vector<uint8_t> data(20);
  std::iota(data.begin(), data.end(), uint8_t{0x40});
  ASSERT_EQ(WriteMemoryBlock({kMemoryEeprom, 6, data.data(), 20, nullptr}), kStatusOk);  // pages 0 to 3
  // The two middle pages are replaced whole, so only the outer ones are read first.
  const auto bodies = SentBodies();
  ASSERT_EQ(bodies.size(), 6u);
  EXPECT_EQ(bodies[0], ReadCommand(kMemoryEeprom, kEepromPage, 0));
  EXPECT_EQ(bodies[4], ReadCommand(kMemoryEeprom, kEepromPage, 3 * kEepromPage));
  for (const auto& [index, page] : {std::pair{1, 0u}, {2, 1u}, {3, 2u}, {5, 3u}}) {
    EXPECT_EQ(WriteHeaderOf(bodies[index]), Header(0x04, kMemoryEeprom, kEepromPage, page * kEepromPage)) << page;
  }
  EXPECT_EQ(Emulator().Target().Read(TargetMemory::Eeprom, 6, 20), data);
  EXPECT_EQ(Emulator().Target().ReadByte(TargetMemory::Eeprom, 5), 0xFF);

  Emulator().ClearLog();
  std::vector<uint8_t> flash(2 * kPage + 4);
  ASSERT_EQ(ReadMemoryBlock({kMemoryFlash, kPage - 2, flash.data(), 2 * kPage + 4, nullptr}), kStatusOk);
  EXPECT_EQ(SentBodies().size(), 4u);
  for (uint32_t i = 0; i < flash.size(); ++i) ASSERT_EQ(flash[i], Pattern(kPage - 2 + i)) << i;
}

TEST_F(MemoryTest, WholePageWriteSendsNoRead) {
  std::vector<uint8_t> page(kPage, 0x5A);
  ASSERT_EQ(WriteMemoryBlock({kMemoryFlash, kPage, page.data(), kPage, nullptr}), kStatusOk);
  const auto bodies = SentBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(WriteHeaderOf(bodies[0]), Header(0x04, kMemoryFlash, kPage, kPage));
  EXPECT_FALSE(Cache().IsPageValid(1));
}

TEST_F(MemoryTest, ShortPageReplyFailsAndCachesNothing) {
  std::vector<uint8_t> shortPage{sim::kRspMemory};
  shortPage.resize(1 + kPage / 2, 0);
  Emulator().AddFaultRule(FaultRule::ReplyWithBody(shortPage).OnCommand(sim::kCmndReadMemory).Times(2));
  std::array<uint8_t, 4> bytes{};
  EXPECT_EQ(ReadMemoryBlock({kMemoryFlash, 0, bytes.data(), 4, nullptr}), kStatusFailed);
  EXPECT_FALSE(Cache().IsPageValid(0));
  EXPECT_EQ(WriteMemoryBlock({kMemoryFlash, 0, bytes.data(), 4, nullptr}), kStatusFailed);
  EXPECT_EQ(SentBodies().size(), 2u) << "a page that was not read whole is not written";
  EXPECT_TRUE(report_.Lines().empty());
}

TEST_F(MemoryTest, FirstFailureEndsAPagedWrite) {
  std::array<uint8_t, 1> byte{};
  ASSERT_EQ(ReadMemoryBlock({kMemoryFlash, 0, byte.data(), 1, nullptr}), kStatusOk);  // page 0 cached
  Emulator().ClearLog();
  Emulator().AddFaultRule(FaultRule::RespondWith(sim::kRspFailed).OnCommand(sim::kCmndReadMemory));
  std::array<uint8_t, 4> bytes{};
  EXPECT_EQ(WriteMemoryBlock({kMemoryFlash, kPage - 2, bytes.data(), 4, nullptr}), kStatusFailed);
  const auto bodies = SentBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(WriteHeaderOf(bodies[0]), Header(0x04, kMemoryFlash, kPage, 0));
  EXPECT_EQ(bodies[1], ReadCommand(kMemoryFlash, kPage, kPage));
}

// The page write's reply buffer holds a whole page: an event ahead of the OK is received
// whole and fails the write cleanly, and the OK left behind does not fail the next one.
TEST_F(MemoryTest, EventAheadOfAPageWritesOkFailsCleanly) {
  std::vector<uint8_t> page(kPage, 0x5A);
  Emulator().AddFaultRule(FaultRule::EventFirst().OnCommand(sim::kCmndWriteMemory));
  EXPECT_EQ(WriteMemoryBlock({kMemoryFlash, 0, page.data(), kPage, nullptr}), kStatusFailed);
  EXPECT_EQ(Emulator().Counters().overflowedReads, 0u);
  EXPECT_TRUE(report_.Lines().empty()) << "no transfer failure";
  EXPECT_EQ(WriteMemoryBlock({kMemoryFlash, 0, page.data(), kPage, nullptr}), kStatusOk);
}

TEST_F(MemoryTest, PageSizeZeroInterruptsWithoutTraffic) {
  GetStoredDeviceDescriptor().bytes[243] = 0;
  GetStoredDeviceDescriptor().bytes[244] = 0;
  GetStoredDeviceDescriptor().bytes[245] = 0;
  std::array<uint8_t, 4> bytes{};
  EXPECT_THROW(ReadMemoryBlock({kMemoryFlash, 0, bytes.data(), 4, nullptr}), MemoryInterrupted);
  EXPECT_THROW(WriteMemoryBlock({kMemoryFlash, 0, bytes.data(), 4, nullptr}), MemoryInterrupted);
  EXPECT_THROW(WriteMemoryBlock({kMemoryEeprom, 0, bytes.data(), 4, nullptr}), MemoryInterrupted);
  EXPECT_TRUE(SentBodies().empty());
}

TEST_F(MemoryTest, InvalidatedCacheSendsReadsToTheTarget) {
  std::array<uint8_t, 2> bytes{};
  ASSERT_EQ(ReadMemoryBlock({kMemoryFlash, 0, bytes.data(), 2, nullptr}), kStatusOk);
  Emulator().Target().WriteByte(TargetMemory::Flash, 0, 0x00);
  InvalidateFlashPageCache();
  ASSERT_EQ(ReadMemoryBlock({kMemoryFlash, 0, bytes.data(), 2, nullptr}), kStatusOk);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(SentBodies().size(), 2u);
}

// A write whose reply was lost may have been carried out, and a chip that refused one may
// have changed meanwhile: any failed exchange makes the cache forget every page.
TEST_F(MemoryTest, AFailedExchangeForgetsEveryCachedPage) {
  const struct {
    const char* name;
    FaultRule rule;
  } faults[] = {{"dropped reply", FaultRule::DropReply()},
                {"failure code", FaultRule::RespondWith(sim::kRspFailed)},
                {"failed write", FaultRule::FailWrite()}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    std::vector<uint8_t> bytes(2 * kPage);
    ASSERT_EQ(ReadMemoryBlock({kMemoryFlash, 0, bytes.data(), 2 * kPage, nullptr}), kStatusOk);
    ASSERT_TRUE(Cache().IsPageValid(0) && Cache().IsPageValid(1));
    Emulator().AddFaultRule(FaultRule(fault.rule).OnCommand(sim::kCmndWriteMemory));
    std::array<uint8_t, kEepromPage> eeprom{};
    EXPECT_NE(WriteMemoryBlock({kMemoryEeprom, 0, eeprom.data(), kEepromPage, nullptr}), kStatusOk);
    EXPECT_FALSE(Cache().IsPageValid(0));
    EXPECT_FALSE(Cache().IsPageValid(1));
    Emulator().ClearFaultRules();
  }
}

TEST_F(MemoryTest, RequestsThatCannotTravelFailClearly) {
  std::array<uint8_t, 4> bytes{};
  ReportCapture report;
  // A direct read too long for one frame.
  EXPECT_EQ(ReadMemoryBlock({kMemorySignature, 0, bytes.data(), 0xFFFFFFF8u, nullptr}), kStatusFailed);
  EXPECT_EQ(report.Lines(), std::vector<std::string>{"Unknown Error\r\n"});
  // No buffer, or past the end of the 32-bit address space.
  EXPECT_EQ(ReadMemoryBlock({kMemorySignature, 0, nullptr, 3, nullptr}), kStatusFailed);
  EXPECT_EQ(ReadMemoryBlock({kMemoryFlash, 0xFFFFFFFEu, bytes.data(), 4, nullptr}), kStatusFailed);
  EXPECT_TRUE(SentBodies().empty());
}

}  // namespace
}  // namespace mkii::testing
