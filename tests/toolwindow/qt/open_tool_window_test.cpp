// SPDX-License-Identifier: GPL-3.0-or-later
// The host's OpenToolWindow in a process that is no Qt program: it brings its own
// application, runs the window modally and returns when the window is closed, delivering
// host-window messages of other threads all the while.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_window.h"
#include "tests/support/sim_fixture.h"
#include "toolwindow/qt/tool_window.h"

namespace mkii {
namespace {

using namespace std::chrono_literals;

// What the closing message found in the open window.
struct Seen {
  std::string caption;
  std::vector<std::string> lines;
  bool ownApplication = false;
};

// Runs on the window's thread when the closer's message is delivered: closes the window if
// it is up yet (1), else asks to be sent again (0).
intptr_t CloseToolWindow(void* context, uint32_t, uint32_t, const char*) {
  if (!QCoreApplication::instance()) return 0;
  auto* window = qobject_cast<ToolWindow*>(QApplication::activeModalWidget());
  if (!window) return 0;
  auto& seen = *static_cast<Seen*>(context);
  seen.caption = window->windowTitle().toStdString();
  for (std::size_t i = 0; i < window->Log().LineCount(); ++i) seen.lines.push_back(window->Log().Line(i));
  seen.ownApplication = QCoreApplication::applicationName() == QStringLiteral("mkiiagent");
  window->reject();
  return 1;
}

class OpenToolWindowTest : public testing::SimulatorTest {
 protected:
  // The window's remembered files stay out of the user's own settings.
  static void SetUpTestSuite() {
    settingsDirectory = std::filesystem::temp_directory_path() / ("mkii-open-tool-window-" + std::to_string(getpid()));
    std::filesystem::create_directories(settingsDirectory);
    setenv("XDG_CONFIG_HOME", settingsDirectory.c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(settingsDirectory); }

  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    SimulatorTest::SetUp();
    ConnectOrFail();
  }

  // Opens the window through the host's table and closes it from another thread.
  Seen OpenAndClose() {
    Seen seen;
    const uint32_t closer = MkiiCreateHostWindow(CloseToolWindow, &seen);
    std::atomic<bool> closed = false;
    std::thread thread([&] {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!closed && std::chrono::steady_clock::now() < deadline) {
        if (MkiiSendMessage(closer, 1, 0, "") == 1) closed = true;
        std::this_thread::sleep_for(20ms);
      }
    });
    agent().OpenToolWindow("ATmega128");
    thread.join();
    MkiiDestroyHostWindow(closer);
    EXPECT_TRUE(closed);
    return seen;
  }

  static inline std::filesystem::path settingsDirectory;
};

TEST_F(OpenToolWindowTest, BringsItsOwnApplicationAndReturnsWhenClosed) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  char line[32];
  std::snprintf(line, sizeof line, "Get Jtag ID: 0x%04X\r\n", static_cast<unsigned>(emulator().Profile().jtagId));
  for (int opening = 0; opening < 2; ++opening) {
    const Seen seen = OpenAndClose();
    EXPECT_EQ(seen.caption, "Jtag mkII");
    EXPECT_EQ(seen.lines, (std::vector<std::string>{line, "Identify the Device Succeed."}));
    EXPECT_TRUE(seen.ownApplication);
    EXPECT_EQ(QCoreApplication::instance(), nullptr) << "the application goes with the window";
  }
}

TEST_F(OpenToolWindowTest, WithoutADisplayItReportsAndReturns) {
  unsetenv("QT_QPA_PLATFORM");
  const char* display = getenv("DISPLAY");
  const std::string savedDisplay = display ? display : "";
  const char* wayland = getenv("WAYLAND_DISPLAY");
  const std::string savedWayland = wayland ? wayland : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  agent().OpenToolWindow("ATmega128");
  if (display) setenv("DISPLAY", savedDisplay.c_str(), 1);
  if (wayland) setenv("WAYLAND_DISPLAY", savedWayland.c_str(), 1);
  EXPECT_EQ(reports_.Take(), std::vector<std::string>{"Cannot open the tool window: no display.\r\n"});
}

}  // namespace
}  // namespace mkii
