// SPDX-License-Identifier: GPL-3.0-or-later
// The option tables of the Fuses and LockBits pages, and what the pages make of the checks:
// bytes shown as checks, checks computed into bytes, the one-of rule of a click.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "devices/device_profiles.h"
#include "tests/toolwindow/page_fakes.h"
#include "toolwindow/fuses_page.h"
#include "toolwindow/lock_bits_page.h"
#include "toolwindow/part_options.h"

namespace mkii {
namespace {

using testing::FakeOptionList;
using testing::FakeScreen;

// Rows of a tab-separated file; lines starting with '#' are comments.
std::vector<std::vector<std::string>> ReadRows(const std::string& name) {
  std::ifstream file(std::string(MKII_TEST_DATA) + "/" + name);
  EXPECT_TRUE(file.is_open()) << name;
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cells;
    std::stringstream stream(line);
    for (std::string cell; std::getline(stream, cell, '\t');) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

uint32_t Hex(const std::string& text) { return static_cast<uint32_t>(std::stoul(text, nullptr, 16)); }

TEST(FuseOptionTable, MatchesTheDocumentedRowsAndEndsWithANullText) {
  const auto rows = ReadRows("fuse_options.tsv");
  ASSERT_EQ(rows.size(), 72u);
  ASSERT_EQ(FuseOptions().size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const FuseOption& option = FuseOptionTable[i];
    EXPECT_EQ(std::stoul(rows[i][0]), i);
    EXPECT_EQ(option.byte, std::stoi(rows[i][1]));
    EXPECT_EQ(option.mask, Hex(rows[i][2]));
    EXPECT_EQ(option.value, Hex(rows[i][3]));
    EXPECT_STREQ(option.text, rows[i][4].c_str());
  }
  EXPECT_EQ(FuseOptionTable[72].text, nullptr);
}

// The clock rows name their bits in the text: value = SUT << 4 | CKSEL.
TEST(FuseOptionTable, ClockRowsCarryTheBitsTheirTextNames) {
  const std::regex bits(R"(CKSEL=([01]{4}) SUT=([01]{2})\])");
  for (int item = 15; item <= 71; ++item) {
    const FuseOption& option = FuseOptionTable[item];
    std::cmatch match;
    ASSERT_TRUE(std::regex_search(option.text, match, bits)) << item;
    const auto expected =
        static_cast<uint32_t>(std::stoul(match[2].str(), nullptr, 2) << 4 | std::stoul(match[1].str(), nullptr, 2));
    EXPECT_EQ(option.value, expected) << item;
  }
}

TEST(LockOptionTable, MatchesTheDocumentedRowsAndEndsWithANullText) {
  const auto rows = ReadRows("lock_options.tsv");
  ASSERT_EQ(rows.size(), 11u);
  ASSERT_EQ(LockOptions().size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const LockOption& option = LockOptionTable[i];
    EXPECT_EQ(std::stoul(rows[i][0]), i);
    EXPECT_EQ(option.mask, Hex(rows[i][1]));
    EXPECT_EQ(option.value, Hex(rows[i][2]));
    EXPECT_STREQ(option.text, rows[i][3].c_str());
  }
  EXPECT_EQ(LockOptionTable[11].text, nullptr);
}

class FusesPageChecks : public ::testing::Test {
 protected:
  FakeScreen screen;
  FakeOptionList list{72};
  FusesPage page{screen, list, &Atmega128FuseOptions(), "ATmega128"};
};

struct FuseCase {
  FuseBytes bytes;  // low, high, extended
  std::set<int> checked;
};

TEST_F(FusesPageChecks, BytesShownAsChecksComputeBackToTheSameBytes) {
  const FuseCase cases[] = {
      {{0xE1, 0x99, 0xFD}, {0, 3, 4, 10, 13, 20}},  // the factory setting
      {{0xFF, 0xFF, 0xFF}, {7, 13, 71}},
      {{0xCB, 0xFF, 0xFF}, {7, 13, 52}},                                // clock bits 0x0B
      {{0x05, 0x00, 0xFC}, {0, 1, 2, 3, 4, 5, 6, 10, 11, 12, 14, 29}},  // clock bits 0x05, all programmed
  };
  for (const FuseCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    page.ShowFuseBytes(c.bytes);
    EXPECT_EQ(list.Checked(), c.checked);
    FuseBytes computed{};
    ASSERT_TRUE(page.ComputeFuseBytes(computed));
    EXPECT_EQ(computed, c.bytes);
  }
  EXPECT_TRUE(screen.messages.empty());
}

TEST_F(FusesPageChecks, TheExtendedBytesUnusedBitsAreComputedAsOnes) {
  page.ShowFuseBytes({0xE1, 0x99, 0x01});  // shows like 0xFD
  EXPECT_EQ(list.Checked(), (std::set<int>{0, 3, 4, 10, 13, 20}));
  FuseBytes computed{};
  ASSERT_TRUE(page.ComputeFuseBytes(computed));
  EXPECT_EQ(computed, (FuseBytes{0xE1, 0x99, 0xFD}));
}

TEST_F(FusesPageChecks, TheLowestCheckedItemOfAGroupCounts) {
  list.CheckOnly({9, 8, 13, 12, 71, 15});
  FuseBytes computed{};
  ASSERT_TRUE(page.ComputeFuseBytes(computed));
  EXPECT_EQ(computed[kHighFuse] & 0x06, 0x04);  // item 8
  EXPECT_EQ(computed[kLowFuse], 0x40);          // items 12 and 15; BODEN unprogrammed
}

TEST_F(FusesPageChecks, EachEmptyGroupIsReportedInTurnAndGetsItsLastItemChecked) {
  const std::pair<std::string, int> presses[] = {
      {"BOOT启动FLASH大小必须选择，必须在列表的7到10选择", 10},
      {"掉电级别必须选择，必须在列表的12到13选择", 13},
      {"CPU时钟和启动延时必须选择，必须在列表的15到71选择", 71},
  };
  std::set<int> checked;
  for (const auto& [message, item] : presses) {
    FuseBytes computed{};
    EXPECT_FALSE(page.ComputeFuseBytes(computed));
    ASSERT_FALSE(screen.messages.empty());
    EXPECT_EQ(screen.messages.back(), message);
    checked.insert(item);
    EXPECT_EQ(list.Checked(), checked);
  }
  FuseBytes computed{};
  EXPECT_TRUE(page.ComputeFuseBytes(computed));
  EXPECT_EQ(screen.messages.size(), 3u);
  EXPECT_EQ(computed, (FuseBytes{0xFF, 0xF9, 0xFF}));
}

struct ClickCase {
  std::set<int> before;
  int clicked;
  std::set<int> after;
};

TEST_F(FusesPageChecks, AClickUnchecksTheOtherItemsOfItsGroupOnly) {
  const ClickCase cases[] = {
      {{7, 8, 9, 3, 20}, 8, {8, 3, 20}},  // item 8 checked by the click
      {{7, 9, 3, 20}, 8, {3, 20}},        // item 8 unchecked by the click: the group is left empty
      {{12, 13, 14}, 13, {13, 14}},         {{15, 40, 71, 13}, 40, {40, 13}},
      {{7, 8, 12, 13}, 3, {7, 8, 12, 13}},  // a single option
      {{7, 8, 12, 13}, -1, {7, 8, 12, 13}},
  };
  for (const ClickCase& c : cases) {
    SCOPED_TRACE(c.clicked);
    list.CheckOnly(c.before);
    page.EnforceFuseGroups(c.clicked);
    EXPECT_EQ(list.Checked(), c.after);
  }
}

TEST(FuseLockoutWarning, NamesTheInterfacesThatTheBytesWouldShutOut) {
  EXPECT_EQ(FuseLockoutWarning({0xE1, 0x99, 0xFD}, Atmega128FuseOptions()), "");
  EXPECT_NE(FuseLockoutWarning({0xE1, 0xD9, 0xFD}, Atmega128FuseOptions()).find("JTAGEN=1"), std::string::npos);
  EXPECT_EQ(FuseLockoutWarning({0xE1, 0xD9, 0xFD}, Atmega128FuseOptions()).find("SPIEN"), std::string::npos);
  EXPECT_NE(FuseLockoutWarning({0xE1, 0xB9, 0xFD}, Atmega128FuseOptions()).find("SPIEN=1"), std::string::npos);
  const std::string both = FuseLockoutWarning({0xFF, 0xFF, 0xFF}, Atmega128FuseOptions());
  EXPECT_NE(both.find("JTAGEN=1"), std::string::npos);
  EXPECT_NE(both.find("SPIEN=1"), std::string::npos);
}

class LockBitsPageChecks : public ::testing::Test {
 protected:
  FakeScreen screen;
  FakeOptionList list{11};
  LockBitsPage page{screen, list, &Atmega128LockOptions(), "ATmega128"};
};

TEST_F(LockBitsPageChecks, LockBytesShownAsChecksAndComputedBack) {
  const struct {
    uint8_t lock;
    std::set<int> checked;
    uint8_t computed;
  } cases[] = {
      {0xFF, {0, 3, 7}, 0xFF}, {0xCC, {2, 3, 9}, 0xCC},
      {0x3F, {0, 3, 7}, 0xFF},  // bits 7..6 are not shown and always computed as 1
      {0xEA, {1, 4, 8}, 0xEA}, {0xD0, {2, 5, 10}, 0xD0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.lock));
    page.ShowLockByte(c.lock);
    EXPECT_EQ(list.Checked(), c.checked);
    uint8_t computed = 0;
    ASSERT_TRUE(page.ComputeLockByte(computed));
    EXPECT_EQ(computed, c.computed);
  }
}

TEST_F(LockBitsPageChecks, EachEmptyGroupIsReportedInTurnAndGetsItsLastItemChecked) {
  const std::pair<std::string, int> presses[] = {
      {"存储器保护位必须需要选择,必须从列表的0到2选择一个", 2},
      {"应用存储器保护位必须需要选择,必须从列表的3到6选择一个", 6},
      {"引导区存储器保护位必须需要选择,必须从列表的7到10选择一个", 10},
  };
  std::set<int> checked;
  for (const auto& [message, item] : presses) {
    uint8_t computed = 0;
    EXPECT_FALSE(page.ComputeLockByte(computed));
    ASSERT_FALSE(screen.messages.empty());
    EXPECT_EQ(screen.messages.back(), message);
    checked.insert(item);
    EXPECT_EQ(list.Checked(), checked);
  }
  uint8_t computed = 0;
  EXPECT_TRUE(page.ComputeLockByte(computed));
  EXPECT_EQ(computed, 0xD4);  // modes 3, 4 and 4
}

TEST_F(LockBitsPageChecks, AClickUnchecksTheOtherItemsOfItsGroupOnly) {
  const ClickCase cases[] = {
      {{3, 4, 5, 0, 7, 10}, 4, {4, 0, 7, 10}}, {{3, 5, 0, 7}, 4, {0, 7}},  {{0, 1, 2}, 0, {0}},
      {{7, 8, 9, 10, 6}, 10, {10, 6}},         {{0, 1, 3}, -1, {0, 1, 3}},
  };
  for (const ClickCase& c : cases) {
    SCOPED_TRACE(c.clicked);
    list.CheckOnly(c.before);
    page.EnforceLockGroups(c.clicked);
    EXPECT_EQ(list.Checked(), c.after);
  }
}

TEST(LockLockoutWarning, OnlyModesThatForbidFurtherProgrammingWarn) {
  EXPECT_EQ(LockLockoutWarning(0xFF), "");
  EXPECT_EQ(LockLockoutWarning(0xC3), "");  // section protection alone still allows programming
  EXPECT_NE(LockLockoutWarning(0xFE), "");
  EXPECT_NE(LockLockoutWarning(0xFC), "");
}

// Every part of the part table: its rows form groups of one field each, its factory fuses
// shown as checks compute back to themselves, and the lock-out warning finds its JTAGEN.
TEST(PartFuseOptions, EveryPartsRowsRoundTripItsFactoryFuses) {
  EXPECT_EQ(FuseOptionsFor("ATmega128")->options.size(), 72u);
  EXPECT_EQ(FuseOptionsFor("atmega128")->options[20].text, FuseOptionTable[20].text);
  for (const DeviceProfile& part : AllDeviceProfiles()) {
    if (!part.Has(kInterfaceJtag)) continue;  // the agent the window works through connects over JTAG only
    SCOPED_TRACE(std::string(part.name));
    const FuseOptionList* options = FuseOptionsFor(part.shortId);
    ASSERT_NE(options, nullptr);
    for (const OptionGroup& group : options->groups) {
      ASSERT_LT(group.first, group.last);
      const FuseOption& first = options->options[static_cast<size_t>(group.first)];
      for (int item = group.first; item <= group.last; ++item) {
        EXPECT_EQ(options->options[static_cast<size_t>(item)].mask, first.mask);
        EXPECT_EQ(options->options[static_cast<size_t>(item)].byte, first.byte);
      }
    }
    FakeScreen screen;
    FakeOptionList list{static_cast<int>(options->options.size())};
    FusesPage page{screen, list, options, std::string(part.name)};
    const FuseBytes factory{part.lowFuse, part.highFuse, part.extendedFuse};
    page.ShowFuseBytes(factory);
    FuseBytes computed{};
    ASSERT_TRUE(page.ComputeFuseBytes(computed)) << ::testing::PrintToString(screen.messages);
    EXPECT_EQ(computed, factory);
    FuseBytes jtagOff = factory;
    jtagOff[static_cast<size_t>(options->jtagEnable.byte)] |= options->jtagEnable.mask;
    EXPECT_NE(FuseLockoutWarning(jtagOff, *options).find("JTAGEN=1"), std::string::npos);
    EXPECT_EQ(LockOptionsFor(part.name)->options.size(), 11u);
  }
  EXPECT_EQ(FuseOptionsFor("ATmega999"), nullptr);
}

TEST(PartFuseOptions, AnUnknownPartOnlyLogsWhyNothingHappens) {
  FakeScreen screen;
  FakeOptionList list{1};
  FusesPage fuses{screen, list, nullptr, "ATmega999"};
  fuses.ProgramFuses();
  fuses.RefreshFuses();
  EXPECT_EQ(screen.Lines(), (std::vector<std::string>{UnknownPartLine("ATmega999", "fuses")}));
  LockBitsPage locks{screen, list, nullptr, "ATmega999"};
  locks.ProgramLockBits();
  EXPECT_EQ(screen.Lines(), (std::vector<std::string>{UnknownPartLine("ATmega999", "lock bits")}));
  EXPECT_TRUE(screen.enabledStates.empty());  // no device operation started
}

}  // namespace
}  // namespace mkii
