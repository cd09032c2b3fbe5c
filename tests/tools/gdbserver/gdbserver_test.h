// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The end-to-end tests' fixture: a server in a process of its own with the test's simulated
// chip in a fresh directory, and avr-gdb in batch mode as its client.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/tools/gdbserver/gdbserver_fixture.h"

namespace mkii::gdb::testing {

class GdbServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mkii-gdbserver-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // environment: NAME=VALUE settings for the server (MKII_SIM_DEVICE=ATmega64: that chip).
  uint16_t Start(std::vector<std::string> arguments = {"--once"}, std::vector<std::string> environment = {}) {
    server_.emplace(MKII_BINARY, dir_, std::move(arguments), std::move(environment));
    const std::optional<uint16_t> port = server_->Port();
    EXPECT_TRUE(port) << server_->Log();
    return port.value_or(0);
  }

  // avr-gdb in batch mode on the test program, connected to the server, running commands.
  std::string Gdb(uint16_t port, const std::vector<std::string>& commands, const std::string& elf = Firmware(".elf")) {
    // Each command with -ex: a failing one, which some tests provoke, does not end the rest.
    std::string arguments = " -ex 'set confirm off' -ex 'target remote :" + std::to_string(port) + "'";
    for (const std::string& command : commands) arguments += " -ex " + ShellQuoted(command);
    const std::string output = (dir_ / "gdb.out").string();
    const std::string command = "timeout 60 " + Quoted(MKII_AVR_GDB) + " -nx -batch" + arguments + " " + Quoted(elf) +
                                " >" + Quoted(output) + " 2>&1 </dev/null";
    // gdb ends with 1 after a failed command, which some tests provoke; a hang is a failure.
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) <= 1) << ReadAll(output);
    return ReadAll(output);
  }

  // mkii --sim on the test's simulated chip (and its own state folder), with more NAME=VALUE
  // settings before it; its exit status, its output in out.
  int MkiiOnTheChip(const std::string& settings, const std::string& arguments, std::string& out) {
    const std::string file = (dir_ / "mkii.out").string();
    const std::string command = settings + " MKII_SIM_STATE=" + Quoted((dir_ / "chip.state").string()) +
                                " XDG_STATE_HOME=" + Quoted((dir_ / "state-home").string()) + " " +
                                Quoted(MKII_BINARY) + " --sim " + arguments + " >" + Quoted(file) + " 2>&1";
    const int raw = std::system(command.c_str());
    out = ReadAll(file);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  // A symbol's address in the test program as avr-gdb tells it, in hex without 0x.
  std::string AddressOf(const std::string& symbol) {
    const std::string where = (dir_ / "address.txt").string();
    const std::string command = Quoted(MKII_AVR_GDB) + " -nx -batch -ex 'info address " + symbol + "' " +
                                Quoted(Firmware(".elf")) + " >" + Quoted(where) + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string text = ReadAll(where);
    const size_t at = text.find("address 0x");
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return "0";
    return text.substr(at + 10, text.find_first_not_of("0123456789abcdef", at + 10) - at - 10);
  }

  static std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }
  static std::string Firmware(const std::string& extension) { return std::string(MKII_FIRMWARE) + extension; }

  std::filesystem::path dir_;
  std::optional<ServerProcess> server_;
};

}  // namespace mkii::gdb::testing
