// SPDX-License-Identifier: GPL-3.0-or-later
// The Advanced page: the texts and slider position it shows, and its refresh against the
// simulated emulator.

#include "toolwindow/advanced_page.h"

#include <gtest/gtest.h>

#include "tests/toolwindow/page_device_support.h"

namespace mkii {
namespace {

using Lines = std::vector<std::string>;

TEST(AdvancedPageShow, VoltageTextAndSliderPosition) {
  const struct {
    uint32_t vtarget;
    const char* text;
    int position;
  } cases[] = {
      {5000, "   5.00 v", 1000},
      {3300, "   3.30 v", 2700},
      {0, "   0.00 v", 6000},
      {6000, "   6.00 v", 0},
      {6001, "   6.00 v", 0},
      {6500, "   6.50 v", 0},
      {0x10000 | 5000, "   5.00 v", 1000},  // only the low 16 bits count
  };
  testing::FakeScreen screen;
  testing::FakeAdvancedView view;
  AdvancedPage page(screen, view);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vtarget);
    page.ShowTargetInfo({0x1E, 0x97, 0x02}, 0x12345678, c.vtarget);
    EXPECT_EQ(view.voltage, c.text);
    EXPECT_EQ(view.slider, c.position);
    EXPECT_EQ(view.signature, "0x1E 0x97 0x02 ( Jtag ID is 0x12345678 )");
  }
  page.ShowTargetInfo({0xAB, 0x0C, 0xFF}, 0x0000BEEF, 0);
  EXPECT_EQ(view.signature, "0xAB 0x0C 0xFF ( Jtag ID is 0x0000BEEF )");
  EXPECT_TRUE(screen.Lines().empty());
}

class AdvancedPageDevice : public testing::PageDeviceTest {
 protected:
  testing::FakeAdvancedView view;
  AdvancedPage page{screen, view};
};

TEST_F(AdvancedPageDevice, RefreshReadsSignatureJtagIdAndVoltage) {
  emulator().Target().SetJtagId(0x12345678);
  emulator().Target().SetTargetVoltageMv(3300);
  page.RefreshAdvanced();
  EXPECT_EQ(screen.Lines(),
            (Lines{"Enter programming mode... OK!", "Reading Signature Bytes ... 0x1e, 0x97, 0x02 ... OK!",
                   "Reading Parameter JTAG ID 0x12345678... OK!", "Reading Parameter VTarget 0x0CE4... OK!",
                   "Leaving programming mode... OK!"}));
  EXPECT_EQ(view.signature, "0x1E 0x97 0x02 ( Jtag ID is 0x12345678 )");
  EXPECT_EQ(view.voltage, "   3.30 v");
  EXPECT_EQ(view.slider, 2700);
  EXPECT_FALSE(emulator().InProgrammingMode());
}

TEST_F(AdvancedPageDevice, AFailedReadShowsZeroAndTheOthersStillRun) {
  FailNext(sim::kCmndReadMemory);
  FailNext(sim::kCmndGetParameter);  // the JTAG ID, the first parameter read
  page.RefreshAdvanced();
  EXPECT_EQ(screen.Lines(), (Lines{"Enter programming mode... OK!", "Reading Signature Bytes... Failed!",
                                   "Reading Parameter JTAG ID... Failed!", "Reading Parameter VTarget 0x1388... OK!",
                                   "Leaving programming mode... OK!"}));
  EXPECT_EQ(view.signature, "0x00 0x00 0x00 ( Jtag ID is 0x00000000 )");
  EXPECT_EQ(view.voltage, "   5.00 v");
}

TEST_F(AdvancedPageDevice, FailingToEnterProgrammingModeKeepsTheShownValues) {
  page.RefreshAdvanced();
  const std::string shown = view.signature;
  FailNext(sim::kCmndEnterProgMode);
  emulator().Target().SetTargetVoltageMv(1800);
  page.RefreshAdvanced();
  EXPECT_EQ(screen.Lines(), (Lines{"Enter programming mode... Failed!"}));
  EXPECT_EQ(view.signature, shown);
  EXPECT_EQ(view.voltage, "   5.00 v");
}

TEST_F(AdvancedPageDevice, AFailedLeaveComesAfterTheValuesAreShown) {
  FailNext(sim::kCmndLeaveProgMode);
  page.RefreshAdvanced();
  EXPECT_EQ(screen.Lines().back(), "Leaving programming mode... Failed!");
  EXPECT_EQ(view.slider, 1000);
}

}  // namespace
}  // namespace mkii
