// SPDX-License-Identifier: GPL-3.0-or-later
// The Fuses and LockBits pages' read, program and verify against the simulated emulator:
// the lines they log, what they write, and how they fail.

#include <gtest/gtest.h>

#include "tests/toolwindow/page_device_support.h"
#include "toolwindow/fuses_page.h"
#include "toolwindow/lock_bits_page.h"

namespace mkii {
namespace {

using sim::TargetMemory;
using Lines = std::vector<std::string>;
using testing::MemoryWrite;

class FusesPageDevice : public testing::PageDeviceTest {
 protected:
  void SetTargetFuses(const FuseBytes& bytes) { emulator().Target().Write(TargetMemory::Fuses, 0, bytes); }
  FuseBytes TargetFuses() {
    const auto bytes = emulator().Target().Read(TargetMemory::Fuses, 0, 3);
    return {bytes[0], bytes[1], bytes[2]};
  }
  // The list's checks standing for bytes.
  void CheckFor(const FuseBytes& bytes) {
    page.ShowFuseBytes(bytes);
    emulator().ClearLog();
  }

  testing::FakeOptionList list{72};
  FusesPage page{screen, list, &Atmega128FuseOptions(), "ATmega128"};
};

TEST_F(FusesPageDevice, ReadShowsTheFactoryFusesInTheListAndTheLog) {
  page.ReadFuses();
  EXPECT_EQ(screen.Lines(), (Lines{"Start Reading Fuses ...", "Enter programming mode... OK!",
                                   "Reading fuses ... 0xfd, 0x99, 0xe1 ... OK!", "Leaving programming mode... OK!"}));
  EXPECT_EQ(list.Checked(), (std::set<int>{0, 3, 4, 10, 13, 20}));
  EXPECT_FALSE(emulator().InProgrammingMode());
}

TEST_F(FusesPageDevice, RefreshReadsAfreshEachTimeWithoutAStartLine) {
  page.RefreshFuses();
  EXPECT_EQ(list.Checked(), (std::set<int>{0, 3, 4, 10, 13, 20}));
  SetTargetFuses({0xFF, 0xFF, 0xFF});
  page.RefreshFuses();
  EXPECT_EQ(screen.Lines(), (Lines{"Enter programming mode... OK!", "Reading fuses ... 0xff, 0xff, 0xff ... OK!",
                                   "Leaving programming mode... OK!"}));
  EXPECT_EQ(list.Checked(), (std::set<int>{7, 13, 71}));
}

TEST_F(FusesPageDevice, ProgramWritesTheComputedBytesOnce) {
  CheckFor({0xE4, 0x19, 0xFF});
  page.ProgramFuses();
  EXPECT_EQ(screen.Lines(), (Lines{"Start Programing Fuses ...", "Enter programming mode... OK!",
                                   "Writing fuses ... 0xff, 0x19, 0xe4 ... OK!", "Leaving programming mode... OK!"}));
  EXPECT_EQ(MemoryWrites(), (std::vector<MemoryWrite>{{kMemoryFuses, 0, {0xE4, 0x19, 0xFF}}}));
  EXPECT_EQ(TargetFuses(), (FuseBytes{0xE4, 0x19, 0xFF}));
  EXPECT_EQ(CommandCount(sim::kCmndReadMemory), 0u);
}

TEST_F(FusesPageDevice, ProgramWithAutoVerifyReadsBackAndCompares) {
  CheckFor({0xE4, 0x19, 0xFF});
  list.autoVerify = true;
  page.ProgramFuses();
  EXPECT_EQ(screen.Lines(),
            (Lines{"Start Programing Fuses ...", "Enter programming mode... OK!",
                   "Writing fuses ... 0xff, 0x19, 0xe4 ... OK!", "Reading fuses ... 0xff, 0x19, 0xe4 ... OK!",
                   "Fuse bits verification... OK!", "Leaving programming mode... OK!"}));
  EXPECT_EQ(list.Checked(), (std::set<int>{2, 3, 4, 10, 13, 28}));
}

TEST_F(FusesPageDevice, VerifyComparesAllEightBitsOfEachByte) {
  CheckFor({0xE1, 0x99, 0xFD});
  page.VerifyFuses();
  EXPECT_EQ(screen.Lines(),
            (Lines{"Start Verifing Fuses ...", "Enter programming mode... OK!",
                   "Reading fuses ... 0xfd, 0x99, 0xe1 ... OK!", "UI fuses ... 0xfd, 0x99, 0xe1 ... OK!",
                   "Fuse bits verification... OK!", "Leaving programming mode... OK!"}));
  SetTargetFuses({0xE1, 0x99, 0x01});  // the same options, the unused bits read as 0
  page.VerifyFuses();
  EXPECT_EQ(screen.Lines(),
            (Lines{"Start Verifing Fuses ...", "Enter programming mode... OK!",
                   "Reading fuses ... 0x01, 0x99, 0xe1 ... OK!", "UI fuses ... 0xfd, 0x99, 0xe1 ... OK!",
                   "WARNING: Fuse bits verification...  FAILED!", "Leaving programming mode... OK!"}));
  EXPECT_EQ(list.Checked(), (std::set<int>{0, 3, 4, 10, 13, 20}));
  EXPECT_TRUE(MemoryWrites().empty());
}

TEST_F(FusesPageDevice, FailingToEnterProgrammingModeEndsEveryOperation) {
  CheckFor({0xE1, 0x99, 0xFD});
  const struct {
    void (FusesPage::*operation)();
    Lines lines;
  } cases[] = {
      {&FusesPage::ReadFuses, {"Start Reading Fuses ...", "Enter programming mode... Failed!"}},
      {&FusesPage::RefreshFuses, {"Enter programming mode... Failed!"}},
      {&FusesPage::VerifyFuses, {"Start Verifing Fuses ...", "Enter programming mode... Failed!"}},
  };
  for (const auto& c : cases) {
    FailNext(sim::kCmndEnterProgMode);
    (page.*c.operation)();
    EXPECT_EQ(screen.Lines(), c.lines);
  }
  FailNext(sim::kCmndEnterProgMode);
  page.ProgramFuses();
  EXPECT_EQ(screen.Lines(), (Lines{"Start Programing Fuses ...", "Enter programming mode... Failed!"}));
  EXPECT_EQ(CommandCount(sim::kCmndLeaveProgMode), 0u);
  EXPECT_EQ(CommandCount(sim::kCmndReadMemory), 0u);
  EXPECT_TRUE(MemoryWrites().empty());
}

TEST_F(FusesPageDevice, AFailedReadKeepsTheChecksAndStillLeavesProgrammingMode) {
  CheckFor({0xFF, 0xFF, 0xFF});
  FailNext(sim::kCmndReadMemory);
  page.ReadFuses();
  EXPECT_EQ(screen.Lines(), (Lines{"Start Reading Fuses ...", "Enter programming mode... OK!",
                                   "Reading fuses ... Failed!", "Leaving programming mode... OK!"}));
  EXPECT_EQ(list.Checked(), (std::set<int>{7, 13, 71}));
  EXPECT_FALSE(emulator().InProgrammingMode());
}

TEST_F(FusesPageDevice, AFailedWriteIsNotReadBack) {
  CheckFor({0xE1, 0x99, 0xFD});
  list.autoVerify = true;
  FailNext(sim::kCmndWriteMemory);
  page.ProgramFuses();
  EXPECT_EQ(screen.Lines(), (Lines{"Start Programing Fuses ...", "Enter programming mode... OK!",
                                   "Writing fuses ... Failed!", "Leaving programming mode... OK!"}));
  EXPECT_EQ(CommandCount(sim::kCmndReadMemory), 0u);
}

TEST_F(FusesPageDevice, AFailedLeaveIsTheLastLine) {
  FailNext(sim::kCmndLeaveProgMode);
  page.ReadFuses();
  EXPECT_EQ(screen.Lines().back(), "Leaving programming mode... Failed!");
  EXPECT_EQ(screen.Lines().size(), 4u);
}

TEST_F(FusesPageDevice, EmptyGroupsStopProgramBeforeTheLogAndTheTarget) {
  screen.log.AppendMessage("earlier line");
  for (int press = 0; press < 3; ++press) page.ProgramFuses();
  EXPECT_EQ(screen.messages.size(), 3u);
  EXPECT_EQ(screen.Lines(), Lines{"earlier line"});
  EXPECT_TRUE(Commands().empty());
  page.ProgramFuses();
  EXPECT_EQ(screen.messages.size(), 3u);
  EXPECT_EQ(MemoryWrites(), (std::vector<MemoryWrite>{{kMemoryFuses, 0, {0xFF, 0xF9, 0xFF}}}));
}

TEST_F(FusesPageDevice, TheLockoutGuardAsksBeforeUnprogrammingJtagen) {
  CheckFor({0xE1, 0xD9, 0xFD});  // JTAGEN unprogrammed
  page.ProgramFuses();           // the guard is off
  EXPECT_TRUE(screen.questions.empty());
  EXPECT_EQ(MemoryWrites().size(), 1u);
  EXPECT_TRUE(emulator().LockedOut()) << "the chip no longer answers on JTAG";
  ASSERT_TRUE(emulator().FactoryReset());

  list.smartWarning = true;
  emulator().ClearLog();
  screen.log.ClearMessages();
  page.ProgramFuses();  // answered No
  ASSERT_EQ(screen.questions.size(), 1u);
  EXPECT_NE(screen.questions[0].find("JTAGEN"), std::string::npos);
  EXPECT_TRUE(screen.Lines().empty());
  EXPECT_TRUE(Commands().empty());

  screen.answers.push_back(true);
  page.ProgramFuses();
  EXPECT_EQ(screen.questions.size(), 2u);
  EXPECT_EQ(MemoryWrites(), (std::vector<MemoryWrite>{{kMemoryFuses, 0, {0xE1, 0xD9, 0xFD}}}));
}

TEST_F(FusesPageDevice, TheLockoutGuardLetsSafeValuesThroughAndCanBeAskedForByTheCaller) {
  CheckFor({0xE1, 0x99, 0xFD});
  list.smartWarning = true;
  page.ProgramFuses();
  EXPECT_TRUE(screen.questions.empty());
  EXPECT_EQ(MemoryWrites().size(), 1u);

  list.smartWarning = false;
  CheckFor({0xE1, 0xB9, 0xFD});  // SPIEN unprogrammed
  page.ProgramFuses(/*lockoutWarning=*/true);
  EXPECT_EQ(screen.questions.size(), 1u);
  EXPECT_TRUE(MemoryWrites().empty());
}

class LockBitsPageDevice : public testing::PageDeviceTest {
 protected:
  void SetTargetLock(uint8_t lock) { emulator().Target().WriteByte(TargetMemory::Lock, 0, lock); }
  uint8_t TargetLock() { return emulator().Target().ReadByte(TargetMemory::Lock, 0); }
  void CheckFor(uint8_t lock) {
    page.ShowLockByte(lock);
    emulator().ClearLog();
  }

  testing::FakeOptionList list{11};
  LockBitsPage page{screen, list, &Atmega128LockOptions(), "ATmega128"};
};

TEST_F(LockBitsPageDevice, ReadAndRefreshShowTheLockByte) {
  page.ReadLockBits();
  EXPECT_EQ(screen.Lines(), (Lines{"Start Reading Lock Bits ...", "Enter programming mode... OK!",
                                   "Reading lock bits ... 0xff ... OK!", "Leaving programming mode... OK!"}));
  EXPECT_EQ(list.Checked(), (std::set<int>{0, 3, 7}));
  SetTargetLock(0xCC);
  page.RefreshLockBits();
  EXPECT_EQ(screen.Lines(), (Lines{"Enter programming mode... OK!", "Reading lock bits ... 0xcc ... OK!",
                                   "Leaving programming mode... OK!"}));
  EXPECT_EQ(list.Checked(), (std::set<int>{2, 3, 9}));
}

TEST_F(LockBitsPageDevice, ProgramWritesUnprogrammedFirstThenTheValue) {
  CheckFor(0xCC);
  page.ProgramLockBits();
  EXPECT_EQ(screen.Lines(), (Lines{"Start Programming Lock Bits ...", "Enter programming mode... OK!",
                                   "Writing Lock Bits ... 0xcc... OK!", "Leaving programming mode... OK!"}));
  EXPECT_EQ(MemoryWrites(), (std::vector<MemoryWrite>{{kMemoryLockBits, 0, {0xFF}}, {kMemoryLockBits, 0, {0xCC}}}));
  EXPECT_EQ(TargetLock(), 0xCC);
}

TEST_F(LockBitsPageDevice, ProgramWithAutoVerifyReadsBackWithCapitalisedLines) {
  CheckFor(0xFF);
  list.autoVerify = true;
  page.ProgramLockBits();
  EXPECT_EQ(screen.Lines(), (Lines{"Start Programming Lock Bits ...", "Enter programming mode... OK!",
                                   "Writing Lock Bits ... 0xff... OK!", "Reading Lock Bits ... 0xff ... OK!",
                                   "Lock bits verification... OK!", "Leaving programming mode... OK!"}));
  EXPECT_EQ(MemoryWrites(), (std::vector<MemoryWrite>{{kMemoryLockBits, 0, {0xFF}}, {kMemoryLockBits, 0, {0xFF}}}));
}

TEST_F(LockBitsPageDevice, VerifyFailsWhenTheUnusedBitsReadAsZero) {
  CheckFor(0x3F);  // shows as 0xFF
  SetTargetLock(0x3F);
  page.VerifyLockBits();
  EXPECT_EQ(screen.Lines(), (Lines{"Start Verifing Lock Bits ...", "Enter programming mode... OK!",
                                   "Reading lock bits ... 0x3f ... OK!", "WARNING: Lock bits verification...  FAILED!",
                                   "Leaving programming mode... OK!"}));
  SetTargetLock(0xFF);
  page.VerifyLockBits();
  EXPECT_EQ(screen.Lines()[3], "Lock bits verification... OK!");
  EXPECT_TRUE(MemoryWrites().empty());
}

TEST_F(LockBitsPageDevice, EmptyGroupsLeaveAnEmptyLogAndTheTargetUntouched) {
  screen.log.AppendMessage("earlier line");
  for (int press = 0; press < 3; ++press) {
    page.ProgramLockBits();
    EXPECT_TRUE(screen.Lines().empty());
  }
  EXPECT_EQ(screen.messages.size(), 3u);
  EXPECT_TRUE(Commands().empty());
  page.ProgramLockBits();
  EXPECT_EQ(MemoryWrites(), (std::vector<MemoryWrite>{{kMemoryLockBits, 0, {0xFF}}, {kMemoryLockBits, 0, {0xD4}}}));
}

TEST_F(LockBitsPageDevice, FailuresOfEnteringWritingAndReading) {
  CheckFor(0xFF);
  FailNext(sim::kCmndEnterProgMode);
  page.ProgramLockBits();
  EXPECT_EQ(screen.Lines(), (Lines{"Start Programming Lock Bits ...", "Enter programming mode... Failed!"}));
  FailNext(sim::kCmndEnterProgMode);
  page.RefreshLockBits();
  EXPECT_EQ(screen.Lines(), (Lines{"Enter programming mode... Failed!"}));
  FailNext(sim::kCmndEnterProgMode);
  page.VerifyLockBits();
  EXPECT_EQ(screen.Lines(), (Lines{"Start Verifing Lock Bits ...", "Enter programming mode... Failed!"}));
  EXPECT_TRUE(MemoryWrites().empty());

  list.autoVerify = true;
  FailNext(sim::kCmndWriteMemory);  // the unreported first write only
  page.ProgramLockBits();
  EXPECT_EQ(screen.Lines()[2], "Writing Lock Bits ... 0xff... OK!");

  FailNext(sim::kCmndWriteMemory, 2);
  page.ProgramLockBits();
  EXPECT_EQ(screen.Lines(), (Lines{"Start Programming Lock Bits ...", "Enter programming mode... OK!",
                                   "Writing Lock bits ... Failed!", "Leaving programming mode... OK!"}));

  FailNext(sim::kCmndReadMemory);
  page.ReadLockBits();
  EXPECT_EQ(screen.Lines()[2], "Reading lock bits ... Failed!");
  EXPECT_EQ(list.Checked(), (std::set<int>{0, 3, 7}));
  EXPECT_FALSE(emulator().InProgrammingMode());
}

TEST_F(LockBitsPageDevice, TheLockoutGuardAsksBeforeForbiddingFurtherProgramming) {
  list.smartWarning = true;
  CheckFor(0xCF);  // application and boot sections locked: still programmable
  page.ProgramLockBits();
  EXPECT_TRUE(screen.questions.empty());
  emulator().ClearLog();

  CheckFor(0xFE);  // mode 2
  page.ProgramLockBits();
  EXPECT_EQ(screen.questions.size(), 1u);
  EXPECT_TRUE(screen.Lines().empty());
  EXPECT_TRUE(Commands().empty());

  list.smartWarning = false;
  page.ProgramLockBits(/*lockoutWarning=*/true);
  EXPECT_EQ(screen.questions.size(), 2u);
  EXPECT_TRUE(Commands().empty());
}

}  // namespace
}  // namespace mkii
