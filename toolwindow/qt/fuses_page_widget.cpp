// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/qt/fuses_page_widget.h"

#include <vector>

#include "toolwindow/qt/dialog_units.h"
#include "ui_fuses_page.h"

namespace mkii {

FusesPageWidget::FusesPageWidget(Screen& screen, QWidget* parent)
    : ToolPage(kTemplateId, parent), ui_(std::make_unique<Ui::FusesPageTemplate>()) {
  ui_->setupUi(this);
  setObjectName(QStringLiteral("fusesPage"));
  LayOutTemplate(*this);
  std::vector<const char*> texts;
  for (const FuseOption& option : FuseOptions()) texts.push_back(option.text);
  FillCheckList(*ui_->fuseList, texts);
  view_ = std::make_unique<OptionListBinding>(*ui_->fuseList, *ui_->autoVerifyCheck, *ui_->smartWarningCheck);
  page_ = std::make_unique<FusesPage>(screen, *view_);
  Connect();
}

FusesPageWidget::~FusesPageWidget() = default;

void FusesPageWidget::Connect() {
  connect(ui_->programFusesButton, &QPushButton::clicked, this, [this] { page_->ProgramFuses(); });
  connect(ui_->verifyFusesButton, &QPushButton::clicked, this, [this] { page_->VerifyFuses(); });
  connect(ui_->readFusesButton, &QPushButton::clicked, this, [this] { page_->ReadFuses(); });
  connect(ui_->fuseList, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { page_->EnforceFuseGroups(ui_->fuseList->row(item)); });
}

void FusesPageWidget::RefreshFuses() {
  show();
  page_->RefreshFuses();
}

void FusesPageWidget::SetDeviceOperationsEnabled(bool enabled) {
  for (QWidget* button : {ui_->programFusesButton, ui_->verifyFusesButton, ui_->readFusesButton}) {
    button->setEnabled(enabled);
  }
}

}  // namespace mkii
