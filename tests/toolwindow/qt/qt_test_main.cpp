// SPDX-License-Identifier: GPL-3.0-or-later
// GoogleTest on a Qt application of the offscreen platform, with the user's settings in a
// directory of the test's own.

#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  const QTemporaryDir settingsDirectory;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDirectory.path());
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDirectory.path());
  return RUN_ALL_TESTS();
}
