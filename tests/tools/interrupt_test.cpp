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

}  // namespace
}  // namespace mkii::cli
