// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/qt/qt_screen.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QString>

#include "platform/thread.h"
#include "toolwindow/tool_window_tabs.h"

namespace mkii {
namespace {

QString FromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString Caption() { return FromUtf8(kToolWindowCaption); }

// "*.*" means every file on Windows; Qt's "*.*" would want a dot in the name.
QString ToQtPatterns(const QString& patterns) {
  QStringList list = patterns.split(QLatin1Char(';'), Qt::SkipEmptyParts);
  for (QString& pattern : list) {
    pattern = pattern.trimmed();
    if (pattern == QLatin1String("*.*")) pattern = QStringLiteral("*");
  }
  return list.join(QLatin1Char(' '));
}

}  // namespace

QStringList ToNameFilters(std::string_view filter) {
  const QStringList parts = FromUtf8(filter).split(QLatin1Char('|'));
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString description = parts[i];
    const qsizetype open = description.lastIndexOf(QLatin1Char('('));
    if (open > 0) description.truncate(open);
    filters << QStringLiteral("%1 (%2)").arg(description.trimmed(), ToQtPatterns(parts[i + 1]));
  }
  return filters;
}

void QtDialogs::ShowMessage(std::string_view text) {
  QMessageBox box(QMessageBox::NoIcon, Caption(), FromUtf8(text), QMessageBox::Ok, &parent_);
  box.exec();
}

bool QtDialogs::AskYesNo(std::string_view text) {
  QMessageBox box(QMessageBox::Question, Caption(), FromUtf8(text), QMessageBox::Yes | QMessageBox::No, &parent_);
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

std::string QtDialogs::OpenFileDialog(const FileDialogOptions& options) { return RunFileDialog(options, false); }

std::string QtDialogs::SaveFileDialog(const FileDialogOptions& options) { return RunFileDialog(options, true); }

std::string QtDialogs::RunFileDialog(const FileDialogOptions& options, bool save) {
  QFileDialog dialog(&parent_);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dialog.setNameFilters(ToNameFilters(options.filter));
  dialog.setDefaultSuffix(FromUtf8(options.defaultExtension));
  dialog.setOption(QFileDialog::DontConfirmOverwrite, !options.confirmOverwrite);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front().toStdString();
}

void QtScreen::ProcessEvents() { PumpThreadMessages(); }

void QtScreen::SetDeviceOperationsEnabled(bool enabled) {
  if (!enabled) {
    if (disabledDepth_++ == 0) enableOperations_(false);
  } else if (disabledDepth_ > 0 && --disabledDepth_ == 0) {
    enableOperations_(true);
  }
}

}  // namespace mkii
