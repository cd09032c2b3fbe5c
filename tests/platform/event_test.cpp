// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/event.h"

#include <gtest/gtest.h>

#include <thread>

namespace mkii {
namespace {

using namespace std::chrono_literals;

TEST(ManualResetEvent, StaysSignalledUntilReset) {
  ManualResetEvent event;
  EXPECT_EQ(event.Wait(1ms), WaitResult::TimedOut);
  event.Set();
  EXPECT_EQ(event.Wait(0ms), WaitResult::Signalled);
  EXPECT_EQ(event.Wait(0ms), WaitResult::Signalled);
  event.Reset();
  EXPECT_FALSE(event.IsSet());
}

TEST(ManualResetEvent, SetFromAnotherThreadWakesTheWaiter) {
  ManualResetEvent event;
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    event.Set();
  });
  EXPECT_EQ(event.Wait(5s), WaitResult::Signalled);
  setter.join();
}

// A wait on a condition of its own ends at the Set: the watch's wake runs at each Set while
// the watch lives, and never after.
TEST(ManualResetEvent, WatchesAreWokenAtEachSetWhileTheyLive) {
  ManualResetEvent event;
  int wakes = 0;
  {
    const ManualResetEvent::Watch watch(event, [&] { ++wakes; });
    event.Set();
    event.Reset();
    event.Set();
  }
  event.Set();
  EXPECT_EQ(wakes, 2);
}

TEST(NamedEvent, SameNameOpensTheLiveEventAndANewOneAfterItIsGone) {
  auto first = CreateNamedEvent("TESTEVENT", true);
  auto second = CreateNamedEvent("TESTEVENT", false);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(second->IsSet()) << "opening keeps the existing state";
  first.reset();
  second.reset();
  EXPECT_FALSE(CreateNamedEvent("TESTEVENT", false)->IsSet());
}

}  // namespace
}  // namespace mkii
