// SPDX-License-Identifier: GPL-3.0-or-later
// The breakpoint journal and the flash wear count on their own: what one process writes the
// next one reads, an entry keeps the word it was first given, and a damaged journal is an
// error rather than an empty list.

#include "programming/break_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "programming/flash_wear.h"

namespace mkii {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class JournalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mkii-journal-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(JournalFiles, EntriesOutliveTheObjectAndKeepTheirFirstWord) {
  const auto file = dir_ / "state" / "breaks.journal";  // the folder is made on the first write
  {
    BreakJournal journal(file);
    EXPECT_TRUE(journal.Entries().empty());
    journal.Add({"ATmega328P", "070000000001", 0xB0, 0x0F88});
    journal.Add({"ATmega328P", "070000000001", 0xB0, kBreakWord});  // a second BREAK hides the word
    journal.Add({"ATtiny85", "070000000001", 0x20, 0x1234});
  }
  const BreakJournal again(file);
  EXPECT_THAT(again.EntriesFor("ATmega328P"), ElementsAre(JournalEntry{"ATmega328P", "070000000001", 0xB0, 0x0F88}));
  EXPECT_TRUE(again.EntriesFor("ATmega328P", "070000000002").empty());
  BreakJournal(file).Remove("ATmega328P", "070000000001", 0xB0);
  EXPECT_THAT(again.Entries(), ElementsAre(JournalEntry{"ATtiny85", "070000000001", 0x20, 0x1234}));
  BreakJournal(file).Remove("ATtiny85", "070000000001", 0x20);
  EXPECT_FALSE(std::filesystem::exists(file));  // nothing listed, no file
}

TEST_F(JournalFiles, ADamagedJournalIsAnErrorThatNamesTheLine) {
  const auto file = dir_ / "breaks.journal";
  std::ofstream(file) << "# header\nATmega328P 070000000001 0xB0\n";
  try {
    BreakJournal(file).Entries();
    FAIL() << "read a damaged journal";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("is damaged at line 2"));
  }
}

TEST_F(JournalFiles, FlashWearCountsPerChipAcrossObjects) {
  const auto file = dir_ / "flash-wear";
  {
    FlashWear wear(file, "ATmega328P", "070000000001");
    FlashWear other(file, "ATtiny85", "070000000001");
    EXPECT_EQ(wear.Add(1), 1u);
    EXPECT_EQ(wear.Add(1), 2u);
    EXPECT_EQ(other.Add(1), 1u);  // another chip, read before this one wrote: its line kept
  }
  FlashWear wear(file, "ATmega328P", "070000000001");
  EXPECT_EQ(wear.Lifetime(1), 2u);
  EXPECT_EQ(wear.ThisSession(1), 0u);
  EXPECT_EQ(FlashWear(file, "ATtiny85", "070000000001").Lifetime(1), 1u);
  EXPECT_TRUE(wear.Problem().empty()) << wear.Problem();
}

}  // namespace
}  // namespace mkii
