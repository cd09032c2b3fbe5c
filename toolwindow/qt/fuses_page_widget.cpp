// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/qt/fuses_page_widget.h"

#include <vector>

#include "toolwindow/qt/dialog_units.h"
#include "ui_fuses_page.h"

namespace mkii {

FusesPageWidget::FusesPageWidget(Screen& screen, std::string_view part, QWidget* parent)
    : ToolPage(kTemplateId, parent), ui_(std::make_unique<Ui::FusesPageTemplate>()) {
  ui_->setupUi(this);
  setObjectName(QStringLiteral("fusesPage"));
  LayOutTemplate(*this);
  const FuseOptionList* options = FuseOptionsFor(part);
  if (options != nullptr) {
    std::vector<const char*> texts;
    for (const FuseOption& option : options->options) texts.push_back(option.text);
    FillCheckList(*ui_->fuseList, texts);
  } else {
    ShowUnknownPart(*ui_->fuseList, UnknownPartLine(part, "fuses"));
  }
  view_ = std::make_unique<OptionListBinding>(*ui_->fuseList, *ui_->autoVerifyCheck, *ui_->smartWarningCheck);
  page_ = std::make_unique<FusesPage>(screen, *view_, options, std::string(part));
  SetDeviceOperationsEnabled(true);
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
    button->setEnabled(enabled && page_->Options() != nullptr);
  }
}

}  // namespace mkii
