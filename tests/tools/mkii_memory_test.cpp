// SPDX-License-Identifier: GPL-3.0-or-later
// Looking at memory: ranges of flash, EEPROM and SRAM as hex dumps, single EEPROM bytes
// written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/tools/mkii_process.h"

namespace {

using mkii::cli::testing::MkiiRun;
using mkii::cli::testing::Quoted;
using mkii::cli::testing::ReadAll;
using mkii::cli::testing::Result;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using MkiiMemory = MkiiRun;

TEST_F(MkiiMemory, ReadsRangesAsHexDumpsAndWritesEepromBytes) {
  ASSERT_EQ(Mkii("-q program " + Quoted(Firmware("run_exit"))).status, 0);
  // The reset vector: a JMP (0c 94) to the start-up code.
  const Result flash = Mkii("read --flash 0:20");
  EXPECT_EQ(flash.status, 0) << flash.err;
  EXPECT_THAT(flash.out, StartsWith("00000   0c 94 "));
  EXPECT_THAT(flash.out, HasSubstr("\n00010   0c 94 "));
  EXPECT_EQ(std::count(flash.out.begin(), flash.out.end(), '\n'), 2);

  const Result written = Mkii("write --eeprom 0xFFD 0x41 66 0b1000011");
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_THAT(written.out, HasSubstr("Wrote 3 bytes of EEPROM at 0xFFD: OK (read back and verified)"));
  EXPECT_EQ(Mkii("read --eeprom 0xFFC:4").out, "00FFC   ff 41 42 43                                       |.ABC|\n");
  EXPECT_EQ(Mkii("read --eeprom 0xFFC:4 " + Quoted(Path("dump.txt"))).status, 0);
  EXPECT_THAT(ReadAll(Path("dump.txt")), StartsWith("00FFC   ff 41 42 43"));

  const Result sram = Mkii("read --sram 0x100:32");
  EXPECT_EQ(sram.status, 0) << sram.err;
  EXPECT_THAT(sram.out, AllOf(StartsWith("00100 "), HasSubstr("\n00110 ")));

  for (const std::string wrong : {"read --eeprom 0xFFC:5", "write --eeprom 0x1000 1", "read --sram 0x20:4", "write 0 1",
                                  "--isp read --sram 0x100:4", "read --eeprom --sram 0:1"}) {
    const Result result = Mkii(wrong);
    EXPECT_EQ(result.status, 2) << wrong << ": " << result.err;
  }
  EXPECT_THAT(Mkii("read --eeprom 0xFFC:5").err, HasSubstr("lies outside the EEPROM of the ATmega128 (0x0 to 0xFFF)"));
}

}  // namespace
