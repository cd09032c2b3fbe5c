// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tcp_socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "platform/console_interrupt.h"

namespace mkii {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

bool Ready(const Wakeup& wakeup, std::chrono::milliseconds timeout) {
  const NativeSocket handle = wakeup.Native();
  return WaitReadable({&handle, 1}, timeout)[0];
}

TEST(Wakeup, ARaiseFromAnotherThreadEndsTheWaitAndHoldsUntilCleared) {
  const Wakeup wakeup;
  EXPECT_FALSE(Ready(wakeup, 0ms));
  std::thread raiser([&] {
    std::this_thread::sleep_for(10ms);
    wakeup.Raise();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Ready(wakeup, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  raiser.join();
  wakeup.Raise();  // twice raised, once cleared
  EXPECT_TRUE(Ready(wakeup, 0ms));
  wakeup.Clear();
  EXPECT_FALSE(Ready(wakeup, 0ms));
}

// The entries that are no handle are skipped, never ready; the others are told apart.
TEST(WaitReadable, SaysWhichHandleIsReady) {
  const Wakeup quiet;
  const Wakeup raised;
  raised.Raise();
  const TcpListener listener("127.0.0.1", 0);
  const std::vector<NativeSocket> handles = {kNoSocket, quiet.Native(), raised.Native(), listener.Native()};
  EXPECT_EQ(WaitReadable(handles, 0ms), (std::vector<bool>{false, false, true, false}));
}

// A port that a server holds is refused to the next one, on Windows as on POSIX.
TEST(TcpListener, APortInUseAndAnAddressThatIsNoneAreRefusedSayingWhy) {
  const TcpListener first("127.0.0.1", 0);
  EXPECT_NE(first.Port(), 0);
  const std::string port = std::to_string(first.Port());
  try {
    const TcpListener second("127.0.0.1", first.Port());
    ADD_FAILURE() << "a second listener took port " << port;
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("cannot listen on 127.0.0.1:" + port + ": Address already in use"));
  }
  EXPECT_THROW(TcpListener("localhost", 0), std::runtime_error);  // numeric addresses only
}

#ifndef _WIN32
// Ctrl-C and SIGTERM raise the wake-up instead of ending the process, while the object lives.
TEST(ConsoleInterrupt, SignalsRaiseItsWakeupAndTheirHandlersComeBackAfterIt) {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  for (const int signal : {SIGINT, SIGTERM}) {
    const ConsoleInterrupt interrupt;
    EXPECT_FALSE(interrupt.WaitFor(0ms));
    std::raise(signal);
    EXPECT_TRUE(interrupt.WaitFor(1s));
  }
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}
#endif

}  // namespace
}  // namespace mkii
