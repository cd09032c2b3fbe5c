// SPDX-License-Identifier: GPL-3.0-or-later
// GoogleTest on a Qt application of the offscreen platform, with the user's settings in a
// directory of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt wants a private runtime directory; CI machines often have none.
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    const std::string runtimeDirectory = "/tmp/mkii-qt-runtime-" + std::to_string(getuid());
    mkdir(runtimeDirectory.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtimeDirectory.c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  const QTemporaryDir settingsDirectory;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDirectory.path());
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDirectory.path());
  return RUN_ALL_TESTS();
}
