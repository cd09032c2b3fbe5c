// SPDX-License-Identifier: GPL-3.0-or-later
// The host's callback that opens the tool window: modal on the calling thread, with a Qt
// application of its own when the host has none.

#include <QApplication>
#include <QThread>
#include <cstdio>
#include <exception>
#include <memory>

#include "agent/callbacks.h"
#include "commands/host_report.h"
#include "toolwindow/qt/tool_window.h"

namespace mkii {
namespace {

// Lives as long as the application it is handed to.
int applicationArgc = 1;
char applicationName[] = "mkiiagent";
char* applicationArgv[] = {applicationName, nullptr};

// Without a display the platform plug-in would end the host's process.
bool DisplayAvailable() {
#if defined(__linux__)
  return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
         !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#else
  return true;
#endif
}

// The reason the window cannot open in this process or on this thread, or nullptr.
const char* CannotOpenReason() {
  QCoreApplication* existing = QCoreApplication::instance();
  if (!existing) return DisplayAvailable() ? nullptr : "Cannot open the tool window: no display.\r\n";
  if (!qobject_cast<QApplication*>(existing)) return "Cannot open the tool window: the host's Qt has no widgets.\r\n";
  if (existing->thread() != QThread::currentThread()) {
    return "Cannot open the tool window from a thread other than the host's GUI thread.\r\n";
  }
  return nullptr;
}

void RunToolWindow(const char* deviceName) {
  if (const char* reason = CannotOpenReason()) {
    ReportToHost("%s", reason);
    return;
  }
  std::unique_ptr<QApplication> ownApplication;
  if (!QCoreApplication::instance()) {
    ownApplication = std::make_unique<QApplication>(applicationArgc, applicationArgv);
  }
  ToolWindow window(deviceName ? deviceName : "");
  window.exec();
}

}  // namespace

void OpenToolWindow(const char* deviceName) {
  // Nothing may cross the host's C boundary.
  try {
    RunToolWindow(deviceName);
  } catch (const std::exception& error) {
    ReportToHost("Tool window failed: %s\r\n", error.what());
  } catch (...) {
    ReportToHost("Tool window failed.\r\n");
  }
}

}  // namespace mkii
