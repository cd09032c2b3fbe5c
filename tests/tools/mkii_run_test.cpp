// SPDX-License-Identifier: GPL-3.0-or-later
// mkii run on the simulated emulator, as a CI job runs a firmware test: the program's output
// from USART0 or from the run log, its exit code as the exit status, the time limit's own
// status, and the TAP, JUnit and JSON results.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/tools/mkii_process.h"

namespace {

using mkii::cli::testing::MkiiRun;
using mkii::cli::testing::Result;
using mkii::gdb::testing::Quoted;
using mkii::gdb::testing::ReadAll;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kLines[] = "first line\nsecond line, long enough to fill the run log's buffer of 64 bytes once\n";

bool TargetRunsCode() {
  return std::system(
             ("MKII_SIM_STATE= " + Quoted(MKII_BINARY) + " --sim info 2>/dev/null | grep -q 'CPU core'").c_str()) == 0;
}

// One firmware test, three ways: USART0 and the run log over JTAG, the run log over
// debugWIRE (switched on over ISP, the power cycled as the part asks).
TEST_F(MkiiRun, ShowsTheProgramsLinesAndExitsWithItsExitCode) {
  if (!TargetRunsCode()) GTEST_SKIP() << "the simulated target runs no code in this build";
  struct Case {
    std::string firmware;
    std::string part;
    std::string options;
    std::string environment;
  };
  for (const Case& c :
       {Case{"run_exit", "", "", ""}, Case{"run_exit_log", "", "", ""},
        Case{"run_exit_log_atmega328p", "--device m328p", "--enable-debugwire", "MKII_SIM_FAULTS=powercycle:0F@1"}}) {
    const Result run = Mkii(c.part + " run " + c.options + " " + Quoted(Firmware(c.firmware)), c.environment);
    EXPECT_EQ(run.status, 3) << c.firmware << ": " << run.err;
    EXPECT_EQ(run.out, kLines) << c.firmware;
    EXPECT_THAT(run.err, HasSubstr("mkii run: the program called exit(3)")) << c.firmware;
    std::filesystem::remove(Path("chip.state"));
  }
}

// The simulator's lines and the server's, which run does its work through, name the command
// typed, over JTAG (the simulator in the agent library) and over debugWIRE (in this process).
TEST_F(MkiiRun, EveryLineOnStandardErrorNamesRun) {
  if (!TargetRunsCode()) GTEST_SKIP() << "the simulated target runs no code in this build";
  struct Case {
    std::string part;
    std::string firmware;
    std::string options;
    std::string faults;
  };
  for (const Case& c : {Case{"", "run_exit", "", ""}, Case{"--device m328p", "run_exit_log_atmega328p",
                                                           "--enable-debugwire", "MKII_SIM_FAULTS=powercycle:0F@1"}}) {
    const Result run =
        Mkii(c.part + " run " + c.options + " " + Quoted(Firmware(c.firmware)), "MKII_SIM_TIMING=wrong " + c.faults);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_THAT(run.err, AllOf(HasSubstr("mkii run: MKII_SIM_TIMING=wrong is not a timing"),
                               HasSubstr("mkii run: writing the high fuse 0x99"), Not(HasSubstr("mkii gdbserver:")),
                               Not(HasSubstr("mkii-sim:"))))
        << c.firmware;
    std::filesystem::remove(Path("chip.state"));
  }
}

// Over debugWIRE the advice names run's own option and, for leaving debugWIRE for good, the
// server's monitor command as another tool: run has neither a server nor a monitor.
TEST_F(MkiiRun, DebugWireAdviceNamesRunsOwnWays) {
  if (!TargetRunsCode()) GTEST_SKIP() << "the simulated target runs no code in this build";
  const std::string firmware = Quoted(Firmware("run_exit_log_atmega328p"));
  const Result off = Mkii("--device m328p run " + firmware);
  EXPECT_EQ(off.status, 1) << off.err;
  EXPECT_THAT(off.err, HasSubstr("(DWEN unprogrammed): run again with --enable-debugwire to program DWEN over ISP. "
                                 "debugWIRE then holds the reset pin, and ISP is back after monitor debugwire "
                                 "disable in mkii gdbserver, or until the next power cycle after the run ends"));

  const Result on = Mkii("--device m328p run --enable-debugwire " + firmware, "MKII_SIM_FAULTS=powercycle:0F@1");
  EXPECT_EQ(on.status, 3) << on.err;
  EXPECT_THAT(on.err, AllOf(HasSubstr("(DWEN stays programmed; monitor debugwire disable in mkii gdbserver "
                                      "unprograms it)"),
                            Not(HasSubstr("start the server"))));
}

// --isp-clock sets SCK for the DWEN steps: too fast for the part's 1 MHz, ISP gets no answer.
TEST_F(MkiiRun, IspClockReachesTheDwenSteps) {
  const Result run =
      Mkii("--device m328p --isp-clock 1000 run --enable-debugwire " + Quoted(Firmware("run_exit_log_atmega328p")),
           "MKII_SIM_FAULTS=powercycle:0F@1");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("did not answer ISP programming enable at 891 kHz"));
}

// A state file the simulator cannot use is told as mkii --sim info tells it, over JTAG (the
// simulator in the agent library) and over debugWIRE, not as an emulator that does not answer.
TEST_F(MkiiRun, AnUnusableSimulatorStateIsToldAsTheSimulatorsFailure) {
  std::filesystem::create_directory(Path("folder.state"));
  const std::string environment = "MKII_SIM_STATE=" + Quoted(Path("folder.state"));
  const std::string problem = "the simulated chip's state file " + Path("folder.state") + " is a directory";
  const std::string commands[] = {"run " + Quoted(Firmware("run_exit")),
                                  "--device m328p run " + Quoted(Firmware("run_exit_log_atmega328p")),
                                  "gdbserver --port 0 --once", "--device m328p gdbserver --port 0 --once"};
  for (const std::string& command : commands) {
    const Result result = Mkii(command, environment);
    EXPECT_EQ(result.status, 1) << command << ": " << result.err;
    EXPECT_THAT(result.err, AllOf(HasSubstr(problem), Not(HasSubstr("name it with --device")),
                                  Not(HasSubstr("answers neither")), Not(HasSubstr("listening"))))
        << command;
  }
}

// run reads the board's clock as gdbserver does: a value it cannot take is refused, not ignored.
TEST_F(MkiiRun, TheBoardsClockIsReadNotIgnored) {
  const Result result = Mkii("run --target-clock banana " + Quoted(Firmware("run_exit")));
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_THAT(result.err, HasSubstr("--target-clock banana: a frequency with its unit"));
}

TEST_F(MkiiRun, AProgramThatLoopsGetsTheTimeoutsStatusAndItsOutputSoFar) {
  if (!TargetRunsCode()) GTEST_SKIP() << "the simulated target runs no code in this build";
  const Result json = Mkii("--json run --timeout 0.5 " + Quoted(Firmware("run_loop")));
  EXPECT_EQ(json.status, 124) << json.err;
  EXPECT_THAT(json.out, AllOf(HasSubstr("\"end\":\"timeout\""), HasSubstr("\"output\":\"first line\\nsecond line"),
                              HasSubstr("\"exit_status\":124")));
  EXPECT_THAT(json.err, HasSubstr(kLines)) << "the output on standard error with --json";

  const Result tap =
      Mkii("run --timeout 0.5 --tap --junit " + Quoted(Path("report.xml")) + " " + Quoted(Firmware("run_loop")));
  EXPECT_EQ(tap.status, 124);
  EXPECT_THAT(tap.out, AllOf(HasSubstr("TAP version 13\n1..1\n# first line\n"),
                             HasSubstr("not ok 1 - run_loop.elf: timed out after 0.5 s")));
  EXPECT_THAT(ReadAll(Path("report.xml")),
              AllOf(HasSubstr("<testcase classname=\"ATmega128\" name=\"run_loop.elf\""),
                    HasSubstr("<failure type=\"timeout\""), HasSubstr("<system-out>first line\n")));
}

TEST_F(MkiiRun, UntilEndsTheRunAtASymbolAndMistakesAreUsageErrors) {
  if (!TargetRunsCode()) GTEST_SKIP() << "the simulated target runs no code in this build";
  const Result until = Mkii("run --until main --tap " + Quoted(Firmware("run_exit")));
  EXPECT_EQ(until.status, 0) << until.err;
  EXPECT_THAT(until.out, HasSubstr("ok 1 - run_exit.elf: the program reached main"));

  const Result noSymbol = Mkii("run --until no_such_function " + Quoted(Firmware("run_exit")));
  EXPECT_EQ(noSymbol.status, 2);
  EXPECT_THAT(noSymbol.err, HasSubstr("has no symbol no_such_function for --until"));
  std::ofstream(Path("app.hex")) << ":00000001FF\n";
  const Result hex = Mkii("run " + Quoted(Path("app.hex")));
  EXPECT_EQ(hex.status, 2);
  EXPECT_THAT(hex.err, HasSubstr("mkii run takes an ELF file"));
  // inf once overflowed the time in milliseconds and timed out at once; none of these runs.
  for (const std::string timeout : {"inf", "nan", "1s", "0", "1e10"}) {
    const Result wrong = Mkii("run --timeout " + timeout + " " + Quoted(Firmware("run_loop")));
    EXPECT_EQ(wrong.status, 2) << timeout << ": " << wrong.err;
    EXPECT_THAT(wrong.err, HasSubstr("--timeout: a time in seconds above 0, as 10 or 0.5")) << timeout;
  }
}

}  // namespace
