// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/qt/general_page_widget.h"

#include <QString>

#include "toolwindow/qt/dialog_units.h"
#include "ui_general_page.h"

namespace mkii {
namespace {

QString FromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

GeneralPageWidget::GeneralPageWidget(Screen& screen, FileSettings& settings, QWidget* parent)
    : ToolPage(kTemplateId, parent), ui_(std::make_unique<Ui::GeneralPageTemplate>()), page_(screen, settings, *this) {
  ui_->setupUi(this);
  setObjectName(QStringLiteral("generalPage"));
  LayOutTemplate(*this);
  Connect();
}

GeneralPageWidget::~GeneralPageWidget() = default;

void GeneralPageWidget::Connect() {
  const auto onClick = [this](QPushButton* button, void (GeneralPage::*operation)()) {
    connect(button, &QPushButton::clicked, this, [this, operation] { (page_.*operation)(); });
  };
  onClick(ui_->eraseDeviceButton, &GeneralPage::EraseDevice);
  onClick(ui_->flashBrowseButton, &GeneralPage::BrowseFlashFile);
  onClick(ui_->programFlashButton, &GeneralPage::ProgramFlash);
  onClick(ui_->verifyFlashButton, &GeneralPage::VerifyFlash);
  onClick(ui_->readFlashButton, &GeneralPage::ReadFlash);
  onClick(ui_->eepromBrowseButton, &GeneralPage::BrowseEEPROMFile);
  onClick(ui_->programEepromButton, &GeneralPage::ProgramEEPROM);
  onClick(ui_->verifyEepromButton, &GeneralPage::VerifyEEPROM);
  onClick(ui_->readEepromButton, &GeneralPage::ReadEEPROM);
  connect(ui_->flashFileEdit, &QLineEdit::textChanged, this, [this] { page_.OnFlashFileChange(); });
  connect(ui_->eepromFileEdit, &QLineEdit::textChanged, this, [this] { page_.OnEEPROMFileChange(); });
}

void GeneralPageWidget::SetDeviceOperationsEnabled(bool enabled) {
  // The fields too: a change of the flash file empties the flash page cache, which a
  // running job reads through.
  for (QWidget* control : std::initializer_list<QWidget*>{
           ui_->eraseDeviceButton, ui_->flashFileEdit, ui_->flashBrowseButton, ui_->programFlashButton,
           ui_->verifyFlashButton, ui_->readFlashButton, ui_->eepromFileEdit, ui_->eepromBrowseButton,
           ui_->programEepromButton, ui_->verifyEepromButton, ui_->readEepromButton}) {
    control->setEnabled(enabled);
  }
}

void GeneralPageWidget::ShowDeviceName(std::string_view name) {
  ui_->deviceList->clear();
  ui_->deviceList->addItem(FromUtf8(name));
  ui_->deviceList->setCurrentIndex(0);
}

std::string GeneralPageWidget::FlashFileText() const { return ui_->flashFileEdit->text().toStdString(); }
std::string GeneralPageWidget::EepromFileText() const { return ui_->eepromFileEdit->text().toStdString(); }
void GeneralPageWidget::SetFlashFileText(std::string_view path) { ui_->flashFileEdit->setText(FromUtf8(path)); }
void GeneralPageWidget::SetEepromFileText(std::string_view path) { ui_->eepromFileEdit->setText(FromUtf8(path)); }

}  // namespace mkii
