// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/qt/advanced_page_widget.h"

#include <QString>

#include "toolwindow/qt/dialog_units.h"
#include "ui_advanced_page.h"

namespace mkii {
namespace {

QString FromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

AdvancedPageWidget::AdvancedPageWidget(Screen& screen, QWidget* parent)
    : ToolPage(kTemplateId, parent), ui_(std::make_unique<Ui::AdvancedPageTemplate>()), page_(screen, *this) {
  ui_->setupUi(this);
  setObjectName(QStringLiteral("advancedPage"));
  LayOutTemplate(*this);
  ui_->voltageSlider->setRange(0, kVoltageSliderMaximum);
}

AdvancedPageWidget::~AdvancedPageWidget() = default;

void AdvancedPageWidget::RefreshAdvanced() {
  show();
  page_.RefreshAdvanced();
}

void AdvancedPageWidget::SetSignatureText(std::string_view text) { ui_->signatureEdit->setText(FromUtf8(text)); }

void AdvancedPageWidget::SetVoltageText(std::string_view text) { ui_->voltageEdit->setText(FromUtf8(text)); }

void AdvancedPageWidget::SetSliderPosition(int position) {
  // A disabled slider still moves and repaints: it shows the value, the user cannot change it.
  ui_->voltageSlider->setValue(position);
  ui_->voltageSlider->setEnabled(false);
  ui_->voltageSlider->repaint();
}

}  // namespace mkii
