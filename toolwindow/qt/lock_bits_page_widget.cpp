// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/qt/lock_bits_page_widget.h"

#include <vector>

#include "toolwindow/qt/dialog_units.h"
#include "ui_lock_bits_page.h"

namespace mkii {

LockBitsPageWidget::LockBitsPageWidget(Screen& screen, QWidget* parent)
    : ToolPage(kTemplateId, parent), ui_(std::make_unique<Ui::LockBitsPageTemplate>()) {
  ui_->setupUi(this);
  setObjectName(QStringLiteral("lockBitsPage"));
  LayOutTemplate(*this);
  std::vector<const char*> texts;
  for (const LockOption& option : LockOptions()) texts.push_back(option.text);
  FillCheckList(*ui_->lockList, texts);
  view_ = std::make_unique<OptionListBinding>(*ui_->lockList, *ui_->autoVerifyCheck, *ui_->smartWarningCheck);
  page_ = std::make_unique<LockBitsPage>(screen, *view_);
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
    button->setEnabled(enabled);
  }
}

}  // namespace mkii
