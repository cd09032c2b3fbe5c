// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The built mkii run as a user runs it, on the simulated emulator with a state folder of the
// test's own.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/tools/gdbserver/gdbserver_fixture.h"

namespace mkii::cli::testing {

using mkii::gdb::testing::Quoted;
using mkii::gdb::testing::ReadAll;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

class MkiiProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mkii-run-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static std::string Firmware(const std::string& name) { return std::string(MKII_TEST_FIRMWARE) + "/" + name + ".elf"; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  Result Mkii(const std::string& arguments, const std::string& environment = "") const {
    const std::string command =
        "env -u MKII_USB -u MKII_SIM_DEVICE -u MKII_SIM_FAULTS XDG_STATE_HOME=" + Quoted(dir_.string()) +
        " MKII_SIM_STATE=" + Quoted(Path("chip.state")) + " " + environment + " timeout 60 " + Quoted(MKII_BINARY) +
        " --sim " + arguments + " >" + Quoted(Path("out")) + " 2>" + Quoted(Path("err")) + " </dev/null";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(Path("out")), ReadAll(Path("err"))};
  }

  std::filesystem::path dir_;
};

// With the firmware tests that avr-gcc built.
class MkiiRun : public MkiiProcess {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(Firmware("run_exit"))) GTEST_SKIP() << "the AVR toolchain built no firmware";
    MkiiProcess::SetUp();
  }
};

}  // namespace mkii::cli::testing
