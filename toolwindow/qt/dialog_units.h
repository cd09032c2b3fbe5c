// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The dialog templates measure in dialog units: a quarter of the dialog font's average
// character width across, an eighth of its height down. The layout files keep those
// rectangles; at run time they become pixels of the font the system has, so the
// proportions hold whatever font stands in for the template's.

#include <QFont>
#include <QRect>
#include <QSize>
#include <QWidget>

namespace mkii {

struct DialogBaseUnits {
  int x = 0;  // average character width, pixels
  int y = 0;  // character height, pixels
};

DialogBaseUnits BaseUnitsOf(const QFont& font);
QRect DialogUnitsToPixels(const QRect& rect, DialogBaseUnits units);
QSize DialogUnitsToPixels(const QSize& size, DialogBaseUnits units);

// Moves the template's controls (the direct children of root, which a layout file placed
// in dialog units) and sizes root, in pixels of root's font. A combo box's rectangle
// includes its dropped-down list: it keeps the height of its closed box. A label too narrow
// for its text in the font at hand grows to the right.
void LayOutTemplate(QWidget& root);

}  // namespace mkii
