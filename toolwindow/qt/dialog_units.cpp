// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/qt/dialog_units.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QString>
#include <algorithm>

namespace mkii {
namespace {

int Scale(int value, int base, int divisor) { return (value * base + divisor / 2) / divisor; }

}  // namespace

DialogBaseUnits BaseUnitsOf(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // The average of the 52 letters, rounded as the Windows dialog manager rounds it.
  return {(letters / 26 + 1) / 2, metrics.height()};
}

QRect DialogUnitsToPixels(const QRect& rect, DialogBaseUnits units) {
  return {Scale(rect.x(), units.x, 4), Scale(rect.y(), units.y, 8), Scale(rect.width(), units.x, 4),
          Scale(rect.height(), units.y, 8)};
}

QSize DialogUnitsToPixels(const QSize& size, DialogBaseUnits units) {
  return {Scale(size.width(), units.x, 4), Scale(size.height(), units.y, 8)};
}

void LayOutTemplate(QWidget& root) {
  const DialogBaseUnits units = BaseUnitsOf(root.font());
  for (QWidget* control : root.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    QRect rect = DialogUnitsToPixels(control->geometry(), units);
    if (qobject_cast<QComboBox*>(control)) rect.setHeight(control->sizeHint().height());
    // A stand-in font may be wider than the template's: a label or check box keeps its whole text.
    if (qobject_cast<QLabel*>(control) || qobject_cast<QCheckBox*>(control)) {
      rect.setWidth(std::max(rect.width(), control->sizeHint().width()));
    }
    control->setGeometry(rect);
  }
  root.resize(DialogUnitsToPixels(root.size(), units));
}

}  // namespace mkii
