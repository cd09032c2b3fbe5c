// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/interrupt.h"

#include <gtest/gtest.h>

#include <csignal>

namespace mkii::cli {
namespace {

TEST(InterruptDeathTest, TheFirstCtrlCAsksToStopTheSecondEndsAtOnce) {
  EXPECT_EXIT(
      {
        CatchInterrupts();
        std::raise(SIGINT);
        std::_Exit(InterruptRequested() ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "stopping after the current page");
  EXPECT_EXIT(
      {
        CatchInterrupts();
        std::raise(SIGINT);
        std::raise(SIGINT);
        std::_Exit(8);
      },
      ::testing::ExitedWithCode(kExitInterrupted), "");
}

// A second signal quits at once with what the chip held at that step; SIGPIPE, which each
// write to a closed output raises again, is never a second one.
TEST(InterruptDeathTest, ASecondSignalQuitsSayingWhatTheChipHolds) {
  EXPECT_EXIT(
      {
        CatchInterrupts();
        SetQuitState("flash partly programmed: page 3 may have been written");
        std::raise(SIGTERM);
        std::raise(SIGHUP);
        std::_Exit(8);
      },
      ::testing::ExitedWithCode(128 + SIGHUP), "quit at once: flash partly programmed: page 3 may have been written");
  EXPECT_EXIT(
      {
        CatchInterrupts();
        std::raise(SIGPIPE);
        std::raise(SIGPIPE);
        std::_Exit(InterruptExitStatus() == 128 + SIGPIPE ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "standard output was closed");
}

}  // namespace
}  // namespace mkii::cli
