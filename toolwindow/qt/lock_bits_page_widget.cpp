// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/qt/lock_bits_page_widget.h"

#include <vector>

#include "toolwindow/qt/dialog_units.h"
#include "ui_lock_bits_page.h"

namespace mkii {

LockBitsPageWidget::LockBitsPageWidget(Screen& screen, std::string_view part, QWidget* parent)
    : ToolPage(kTemplateId, parent), ui_(std::make_unique<Ui::LockBitsPageTemplate>()) {
  ui_->setupUi(this);
  setObjectName(QStringLiteral("lockBitsPage"));
  LayOutTemplate(*this);
  const LockOptionList* options = LockOptionsFor(part);
  if (options != nullptr) {
    std::vector<const char*> texts;
    for (const LockOption& option : options->options) texts.push_back(option.text);
    FillCheckList(*ui_->lockList, texts);
  } else {
    ShowUnknownPart(*ui_->lockList, UnknownPartLine(part, "lock bits"));
  }
  view_ = std::make_unique<OptionListBinding>(*ui_->lockList, *ui_->autoVerifyCheck, *ui_->smartWarningCheck);
  page_ = std::make_unique<LockBitsPage>(screen, *view_, options, std::string(part));
  SetDeviceOperationsEnabled(true);
  Connect();
}

LockBitsPageWidget::~LockBitsPageWidget() = default;

void LockBitsPageWidget::Connect() {
  connect(ui_->programLockBitsButton, &QPushButton::clicked, this, [this] { page_->ProgramLockBits(); });
  connect(ui_->verifyLockBitsButton, &QPushButton::clicked, this, [this] { page_->VerifyLockBits(); });
  connect(ui_->readLockBitsButton, &QPushButton::clicked, this, [this] { page_->ReadLockBits(); });
  connect(ui_->lockList, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { page_->EnforceLockGroups(ui_->lockList->row(item)); });
}

void LockBitsPageWidget::RefreshLockBits() {
  show();
  page_->RefreshLockBits();
}

void LockBitsPageWidget::SetDeviceOperationsEnabled(bool enabled) {
  for (QWidget* button : {ui_->programLockBitsButton, ui_->verifyLockBitsButton, ui_->readLockBitsButton}) {
    button->setEnabled(enabled && page_->Options() != nullptr);
  }
}

}  // namespace mkii
