// SPDX-License-Identifier: GPL-3.0-or-later
// What avrdude's users type, and mistyped options: each gets mkii's form, not a guess that
// takes the option's value for a command.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/tools/mkii_process.h"

namespace {

using mkii::cli::testing::MkiiProcess;
using mkii::cli::testing::MkiiRun;
using mkii::cli::testing::Quoted;
using mkii::cli::testing::Result;
using ::testing::HasSubstr;
using ::testing::Not;

using MkiiHabits = MkiiProcess;

TEST_F(MkiiHabits, AvrdudesOptionsAndUnknownOnesGetMkiisForm) {
  struct Case {
    std::string arguments;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"-p m128 info",
       {"-p m128: avrdude's part; mkii names it with --device m128", "in mkii's words: mkii --sim --device m128 info"}},
      {"-U flash:w:hello.hex:i", {"in mkii's words: mkii --sim program --flash-only hello.hex"}},
      {"-c jtag2isp -pm328p -D -U flash:w:a.hex -U eeprom:r:e.bin:r -U lock:w:0x0F:m",
       {"-c jtag2isp: avrdude's programmer", "-D: avrdude's no auto-erase",
        "mkii --sim --device m328p program --flash-only --no-erase a.hex; "
        "mkii --sim --device m328p read --eeprom --format bin e.bin; mkii --sim --device m328p lock write 0x0F"}},
      {"-U hfuse:w:0xD9:m -e -n",
       {"mkii fuses write --high 0xD9", "-e: avrdude's chip erase", "-n: avrdude's no-write"}},
      {"-e", {"in mkii's words: mkii --sim erase"}},
      // -D, -V and -n carry over to mkii's own commands and to each -U: the command given
      // back never does more than avrdude would have done.
      {"-D -V program a.hex", {"in mkii's words: mkii --sim program --no-erase --no-verify a.hex"}},
      {"-n -U flash:w:a.hex -U lfuse:w:0xFF:m",
       {"mkii --sim program --flash-only --dry-run a.hex; mkii --sim fuses write --low 0xFF --dry-run"}},
      {"-n lock write 0xFC", {"in mkii's words: mkii --sim lock write --dry-run 0xFC"}},
      {"-n fuses set EESAVE=0", {"in mkii's words: mkii --sim fuses set --dry-run EESAVE=0"}},
      {"-n -e", {"in mkii's words: mkii --sim erase --dry-run"}},
      {"-e -D -U flash:w:a.hex", {"in mkii's words: mkii --sim program --flash-only a.hex"}},
      {"--devcie m328p info", {"unknown option --devcie; did you mean --device?"}},
      {"info --jtag-clok 100", {"unknown option --jtag-clok; did you mean --jtag-clock?"}},
      {"-B 1 info", {"mkii's -B takes kHz; avrdude's -B takes the bit clock's period in microseconds"}},
  };
  for (const Case& c : cases) {
    const Result result = Mkii(c.arguments);
    EXPECT_EQ(result.status, 2) << c.arguments;
    for (const std::string& line : c.said) EXPECT_THAT(result.err, HasSubstr(line)) << c.arguments;
    EXPECT_THAT(result.err, Not(HasSubstr("not a command"))) << c.arguments;
  }
}

// Too few values, or none: the parser names them by a placeholder, so the command's own
// form follows.
TEST_F(MkiiHabits, MissingValuesAreToldWithTheCommandsForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fuses write 0xE1", "(fuses write takes LOW HIGH [EXT]; one byte alone: --low, --high or --extended BYTE)"},
      {"fuses verify 0xE1", "(fuses verify takes LOW HIGH [EXT], or --file FILE)"},
      {"fuses decode --device m328p 0xFF", "(fuses decode takes --device PART LOW HIGH [EXT])"},
      {"fuses set", "FIELDS is required (fuses set takes NAME=BITS..."},
      {"write --eeprom 0", "at least 2 values, 1 given (write takes --eeprom ADDR BYTE...)"},
      {"write 0 1", "--eeprom is required (write takes --eeprom ADDR BYTE...)"},
  };
  for (const auto& [arguments, said] : cases) {
    const Result result = Mkii(arguments);
    EXPECT_EQ(result.status, 2) << arguments;
    EXPECT_THAT(result.err, HasSubstr(said)) << arguments;
  }
}

using MkiiParts = MkiiRun;

// The part an image was built for, the part found, and the interface that found none.
TEST_F(MkiiParts, WrongPartsAndInterfacesAreNamed) {
  const std::string onA328p = "MKII_SIM_DEVICE=ATmega328P MKII_SIM_STATE=" + Quoted(Path("m328p.state"));
  struct Case {
    std::string arguments;
    std::string environment;
    int status;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"verify " + Quoted(Firmware("run_exit_log_atmega328p")), "", 2,
       "refusing to verify: the image was built for the ATmega328P, not for the ATmega128, the part found"},
      {"--device m128 info", onA328p, 1, "JTAG found no part: no JTAG ID answers for the --device ATmega128"},
      {"--isp-clock 100 info", onA328p, 0, "Interface   ISP, SCK 99 kHz"},
      {"--isp-clock 100 info", "", 0, "--isp-clock was not used: the ATmega128 was reached over JTAG"},
      {"--device m128 --isp-clock 100 info", "", 2, "--isp-clock requires --isp"},
  };
  for (const Case& c : cases) {
    const Result result = Mkii(c.arguments, c.environment);
    EXPECT_EQ(result.status, c.status) << c.arguments << ": " << result.err;
    EXPECT_THAT(result.out + result.err, HasSubstr(c.said)) << c.arguments;
  }
}

}  // namespace
