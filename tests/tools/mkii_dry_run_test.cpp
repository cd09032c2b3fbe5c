// SPDX-License-Identifier: GPL-3.0-or-later
// --dry-run shows what would be written and what the lock-out guard says, and writes
// nothing; fuses decode needs no chip.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/mkii_process.h"

namespace {

using mkii::cli::testing::MkiiRun;
using mkii::cli::testing::Quoted;
using mkii::cli::testing::ReadAll;
using mkii::cli::testing::Result;
using ::testing::AllOf;
using ::testing::HasSubstr;

using MkiiDryRun = MkiiRun;

TEST_F(MkiiDryRun, ShowsTheWritesAndTheGuardAndLeavesTheChipAsItWas) {
  const Result programmed = Mkii("program " + Quoted(Firmware("run_exit")));
  ASSERT_EQ(programmed.status, 0) << programmed.err;
  const std::string before = ReadAll(Path("chip.state"));
  ASSERT_FALSE(before.empty());
  struct Case {
    std::string arguments;
    int status;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"program --dry-run " + Quoted(std::string(MKII_TEST_IMAGES) + "/dangerous_fuses.elf"),
       2,
       {"The lock-out guard would refuse the fuses low 0xE4, high 0xD9", "Would erase the ATmega128",
        "Would program 248 bytes of flash (131072 bytes)", "bytes of EEPROM (4096 bytes)",
        "Would write the fuses low 0xE4, high 0xD9, extended 0xFD (now low 0xE1, high 0x99, extended 0xFD)",
        "JTAGEN     1        JTAG interface disabled", "Would write the lock byte 0xEF",
        "the lock-out guard would refuse this run"}},
      {"erase --dry-run", 0, {"Would erase the ATmega128"}},
      {"fuses write --dry-run 0xE4 0x99 0xFD",
       0,
       {"The lock-out guard lets the fuses low 0xE4", "calibrated internal RC oscillator 8 MHz"}},
      {"fuses set --dry-run JTAGEN=1", 2, {"would refuse the fuses low 0xE1, high 0xD9"}},
      {"--allow-lockout fuses set --dry-run JTAGEN=1", 0, {"through with --allow-lockout: JTAGEN would be"}},
      {"lock write --dry-run 0xFC",
       0,
       {"lets the lock byte 0xFC through", "Note: lock mode 3", "Would write the lock byte 0xFC (now 0xFF)"}},
  };
  for (const Case& c : cases) {
    const Result result = Mkii(c.arguments);
    EXPECT_EQ(result.status, c.status) << c.arguments << ": " << result.err;
    for (const std::string& line : c.said) EXPECT_THAT(result.out + result.err, HasSubstr(line)) << c.arguments;
  }
  EXPECT_TRUE(ReadAll(Path("chip.state")) == before) << "a dry run changed the simulated chip";
  const Result json = Mkii("--json fuses set --dry-run JTAGEN=1");
  EXPECT_THAT(json.out, AllOf(HasSubstr("\"operation\":\"guard\""), HasSubstr("\"refused\":true"),
                              HasSubstr("\"dry_run\":true")));
}

TEST_F(MkiiDryRun, FusesDecodeNeedsOnlyThePart) {
  const Result decoded = Mkii("fuses decode --device m328p 0xFF 0xDE 0xFD", "MKII_USB=none");
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_THAT(decoded.out, AllOf(HasSubstr("low 0xFF, high 0xDE, extended 0xFD (ATmega328P)"),
                                 HasSubstr("CKSEL      1111     external crystal or resonator"),
                                 HasSubstr("BOOTRST    0        reset starts the boot loader section")));
  EXPECT_EQ(Mkii("fuses decode 0xFF 0xDE").status, 2);
  const Result count = Mkii("fuses decode --device m328p 0xFF 0xDE");
  EXPECT_EQ(count.status, 2);
  EXPECT_THAT(count.err, HasSubstr("has 3 fuse bytes"));
}

// Lock modes 2 and 3 are production steps a chip erase undoes; Arduino's values leave the
// unused bits 7 and 6 at 0.
TEST_F(MkiiDryRun, LockModesAndArduinosValuesAreWrittenWithANote) {
  const Result arduino = Mkii("lock write 0x3F");
  EXPECT_EQ(arduino.status, 0) << arduino.err;
  EXPECT_THAT(arduino.out, AllOf(HasSubstr("bits 7 and 6 of the lock byte are unused and written as 1: 0x3F is 0xFF"),
                                 HasSubstr("Wrote the lock byte 0xFF: OK")));
  const Result mode3 = Mkii("lock write 0x0C");
  EXPECT_EQ(mode3.status, 0) << mode3.err;
  EXPECT_THAT(mode3.out, AllOf(HasSubstr("0x0C is 0xCC"), HasSubstr("Note: lock mode 3 stops all further programming"),
                               HasSubstr("Wrote the lock byte 0xCC: OK")));
  EXPECT_EQ(Mkii("lock verify 0x0C").status, 0);
}

// A boot loader in one run: erase, fuses, flash, verify, lock, each through the guard first.
TEST_F(MkiiDryRun, ProgramTakesFuseAndLockValuesInTheOrderTheChipNeeds) {
  const std::string hex = Path("boot.hex");
  ASSERT_EQ(Mkii("program " + Quoted(Firmware("run_exit"))).status, 0);
  ASSERT_EQ(Mkii("read " + Quoted(hex)).status, 0);
  const Result burned = Mkii("program " + Quoted(hex) + " --fuses 0xE4,0x99,0xFD --lock 0x0F");
  ASSERT_EQ(burned.status, 0) << burned.err;
  std::size_t at = 0;
  for (const std::string step :
       {"0x0F is 0xCF", "Erased the ATmega128", "Wrote the fuses low 0xE4, high 0x99",
        "Programmed 131072 bytes of flash", "Verified 131072 bytes of flash", "Wrote the lock byte 0xCF"}) {
    const std::size_t found = burned.out.find(step, at);
    EXPECT_NE(found, std::string::npos) << step << " (in this order) in:\n" << burned.out;
    at = found == std::string::npos ? at : found;
  }
  EXPECT_THAT(burned.out, HasSubstr("(read back and verified; they were low 0xE1, high 0x99, extended 0xFD)"));
  EXPECT_THAT(Mkii("--json program " + Quoted(hex)).out,
              HasSubstr("\"warnings\":[\"the chip erase also erases the EEPROM (EESAVE is unprogrammed)"));
  // The guard looks at every value before anything changes.
  const std::string before = ReadAll(Path("chip.state"));
  const Result refused = Mkii("program --fuses 0xE1,0xD9,0xFD " + Quoted(hex) + " --lock 0xFF");
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("refusing to write the fuses low 0xE1, high 0xD9"));
  EXPECT_TRUE(ReadAll(Path("chip.state")) == before);
  EXPECT_EQ(Mkii("program --lock 0xCF,0xFF " + Quoted(hex)).status, 2);
}

// The README's boot loader run on an Arduino board: its crystal's fuses pass once
// --target-clock names the board's clock, and the part answers on that crystal after.
TEST_F(MkiiDryRun, AnArduinoBootLoaderInOneRunTakesTheBoardsClock) {
  const std::string arduino = "MKII_SIM_DEVICE=ATmega328P MKII_SIM_BOARD=crystal MKII_SIM_BOARD_CLOCK=16MHz";
  const std::string burn =
      "program " + Quoted(Firmware("run_exit_log_atmega328p")) + " --fuses 0xFF,0xDE,0xFD --lock 0x0F";
  const Result refused = Mkii(burn, arduino);
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("name the board's clock with --target-clock"));
  EXPECT_EQ(Mkii("-q fuses verify 0x62 0xD9 0xFF", arduino).status, 0) << "the refused run wrote fuses";

  const Result burned = Mkii("--target-clock 16MHz " + burn, arduino);
  EXPECT_EQ(burned.status, 0) << burned.err;
  EXPECT_THAT(burned.out, AllOf(HasSubstr("Wrote the fuses low 0xFF, high 0xDE, extended 0xFD: OK"),
                                HasSubstr("Wrote the lock byte 0xCF: OK")));
  EXPECT_EQ(Mkii("-q fuses verify 0xFF 0xDE 0xFD", arduino).status, 0);
}

}  // namespace
