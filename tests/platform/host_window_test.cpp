// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/host_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"

namespace {

// Application messages start at WM_USER (0x400), as on Windows, where lower ids are the system's.
constexpr uint32_t kMessage = 0x400;

struct Received {
  std::vector<std::string> lines;
  std::thread::id thread;
};

intptr_t Record(void* context, uint32_t message, uint32_t wparam, const char* text) {
  auto& received = *static_cast<Received*>(context);
  received.lines.push_back(std::to_string(message) + "/" + std::to_string(wparam) + "/" + text);
  received.thread = std::this_thread::get_id();
  return 42;
}

TEST(HostWindow, SendFromOwnerThreadRunsAtOnce) {
  Received received;
  const uint32_t window = MkiiCreateHostWindow(Record, &received);
  ASSERT_NE(window, 0u);
  EXPECT_EQ(MkiiSendMessage(window, kMessage + 7, 3, "line"), 42);
  EXPECT_EQ(received.lines, std::vector<std::string>{"1031/3/line"});
  MkiiDestroyHostWindow(window);
}

TEST(HostWindow, CrossThreadSendWaitsForTheOwnersPump) {
  Received received;
  const uint32_t window = MkiiCreateHostWindow(Record, &received);
  std::atomic<bool> sent = false;
  auto sender = std::async(std::launch::async, [&] {
    const intptr_t answer = MkiiSendMessage(window, kMessage + 1, 2, "from worker");
    sent = true;
    return answer;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent) << "a send from another thread must wait for the owner";
  EXPECT_TRUE(received.lines.empty());
  while (!sent) {
    MkiiPumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(sender.get(), 42);
  EXPECT_EQ(received.lines, std::vector<std::string>{"1025/2/from worker"});
  EXPECT_EQ(received.thread, std::this_thread::get_id());
  MkiiDestroyHostWindow(window);
}

TEST(HostWindow, DestroyedWindowReleasesAWaitingSender) {
  Received received;
  const uint32_t window = MkiiCreateHostWindow(Record, &received);
  auto sender = std::async(std::launch::async, [&] { return MkiiSendMessage(window, kMessage + 1, 0, "never"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  MkiiDestroyHostWindow(window);
#ifdef _WIN32
  MkiiPumpMessages();  // Windows answers a message for a destroyed window when its thread next looks
#endif
  EXPECT_EQ(sender.get(), 0);
  EXPECT_TRUE(received.lines.empty());
}

TEST(HostWindow, UnknownHandleSendsNothing) {
  EXPECT_EQ(MkiiSendMessage(0, kMessage, 0, "x"), 0);
  EXPECT_EQ(MkiiSendMessage(0xDEADu, kMessage, 0, "x"), 0);
  MkiiPumpMessages();  // nothing waits: returns at once
}

TEST(HostWindow, PumpOnlyDeliversThisThreadsWindows) {
  Received mine;
  Received theirs;
  const uint32_t myWindow = MkiiCreateHostWindow(Record, &mine);
  std::promise<uint32_t> theirWindow;
  mkii::ManualResetEvent finish;
  std::thread owner([&] {
    theirWindow.set_value(MkiiCreateHostWindow(Record, &theirs));
    finish.Wait(std::chrono::seconds(5));
    MkiiPumpMessages();
  });
  const uint32_t other = theirWindow.get_future().get();
  auto sender = std::async(std::launch::async, [&] { return MkiiSendMessage(other, kMessage + 5, 0, "theirs"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  MkiiPumpMessages();
  EXPECT_TRUE(theirs.lines.empty());
  finish.Set();
  EXPECT_EQ(sender.get(), 42);
  owner.join();
  EXPECT_EQ(theirs.lines, std::vector<std::string>{"1029/0/theirs"});
  MkiiDestroyHostWindow(myWindow);
  MkiiDestroyHostWindow(other);
}

int hookRuns = 0;
void CountHook() { ++hookRuns; }

TEST(HostWindow, PumpRunsTheToolkitHook) {
  EXPECT_EQ(MkiiSetPumpHook(CountHook), nullptr);
  MkiiPumpMessages();
  EXPECT_EQ(MkiiSetPumpHook(nullptr), CountHook) << "the replaced hook comes back";
  MkiiPumpMessages();
  EXPECT_EQ(hookRuns, 1);
}

}  // namespace
