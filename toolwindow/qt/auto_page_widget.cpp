// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/qt/auto_page_widget.h"

#include "toolwindow/fuses_page.h"
#include "toolwindow/general_page.h"
#include "toolwindow/lock_bits_page.h"
#include "toolwindow/qt/dialog_units.h"
#include "toolwindow/qt/option_list_binding.h"
#include "toolwindow/tool_window_tabs.h"
#include "ui_auto_page.h"

namespace mkii {

AutoPageWidget::AutoPageWidget(Screen& screen, BatchOperations operations, QWidget* parent)
    : ToolPage(kTemplateId, parent),
      ui_(std::make_unique<Ui::AutoPageTemplate>()),
      page_(screen, *this, std::move(operations)) {
  ui_->setupUi(this);
  setObjectName(QStringLiteral("autoPage"));
  LayOutTemplate(*this);
  FillCheckList(*ui_->operationList, AutoOperationTexts);
  Connect();
}

AutoPageWidget::~AutoPageWidget() = default;

BatchOperations AutoPageWidget::PageOperations(GeneralPage& general, FusesPage& fuses, LockBitsPage& lockBits) {
  return PageBatchOperations(general, fuses, lockBits);
}

void AutoPageWidget::Connect() {
  connect(ui_->startButton, &QPushButton::clicked, this, [this] { page_.StartSequence(); });
  connect(ui_->browseLogFileButton, &QPushButton::clicked, this, [this] { page_.BrowseLogFile(); });
  connect(ui_->logToFileCheck, &QCheckBox::clicked, this, [this] { page_.OnLogToFile(); });
}

void AutoPageWidget::SetDeviceOperationsEnabled(bool enabled) { ui_->startButton->setEnabled(enabled); }

bool AutoPageWidget::IsItemChecked(int item) const {
  const QListWidgetItem* line = ui_->operationList->item(item);
  return line != nullptr && line->checkState() == Qt::Checked;
}

bool AutoPageWidget::FuseWarningsChecked() const { return ui_->fuseWarningsCheck->isChecked(); }
bool AutoPageWidget::LogToFileChecked() const { return ui_->logToFileCheck->isChecked(); }
bool AutoPageWidget::OverwriteChecked() const { return ui_->overwriteRadio->isChecked(); }

void AutoPageWidget::SetLogFileControlsEnabled(bool enabled) {
  for (QWidget* control : {static_cast<QWidget*>(ui_->browseLogFileButton), static_cast<QWidget*>(ui_->appendRadio),
                           static_cast<QWidget*>(ui_->overwriteRadio)}) {
    control->setEnabled(enabled);
  }
}

}  // namespace mkii
