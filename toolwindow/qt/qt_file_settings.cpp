// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/qt/qt_file_settings.h"

#include <QString>

namespace mkii {
namespace {

constexpr char kGroup[] = "Debuggers/AvrDebugger/YGRFILE";
constexpr char kFlashFileValue[] = "FlashFile";
constexpr char kEepromFileValue[] = "EEPROMFile";

}  // namespace

QtFileSettings::QtFileSettings()
    : settings_(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quorvale"),
                QStringLiteral("Quorvale3")) {
  settings_.beginGroup(QLatin1String(kGroup));
}

std::string QtFileSettings::FlashFile() const { return Value(kFlashFileValue); }
std::string QtFileSettings::EepromFile() const { return Value(kEepromFileValue); }
void QtFileSettings::SetFlashFile(std::string_view path) { SetValue(kFlashFileValue, path); }
void QtFileSettings::SetEepromFile(std::string_view path) { SetValue(kEepromFileValue, path); }

std::string QtFileSettings::Value(const char* name) const {
  return settings_.value(QLatin1String(name)).toString().toStdString();
}

void QtFileSettings::SetValue(const char* name, std::string_view path) {
  settings_.setValue(QLatin1String(name), QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
}

}  // namespace mkii
