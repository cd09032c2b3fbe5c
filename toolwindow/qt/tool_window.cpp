// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/qt/tool_window.h"

#include <QString>
#include <QTabBar>
#include <QTabWidget>

#include "toolwindow/qt/dialog_units.h"
#include "toolwindow/qt/qt_file_settings.h"
#include "ui_tool_window.h"

namespace mkii {
namespace {

// The templates' group boxes: the title on the frame's top line, the frame half a line
// below the box's top.
constexpr char kTemplateStyle[] =
    "QGroupBox { border: 1px solid palette(mid); margin-top: 0.5em; }"
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 0.5em; padding: 0 2px; }";

}  // namespace

ToolWindow::ToolWindow(std::string_view deviceName, ToolWindowServices services, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::ToolWindowTemplate>()) {
  ui_->setupUi(this);
  setObjectName(QStringLiteral("toolWindow"));
  LayOutTemplate(*this);
  setFixedSize(size());
  setStyleSheet(QLatin1String(kTemplateStyle));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

  settings_ = services.settings ? std::move(services.settings) : std::make_unique<QtFileSettings>();
  dialogs_ = services.dialogs ? std::move(services.dialogs) : std::make_unique<QtDialogs>(*this);
  screen_ = std::make_unique<QtScreen>(*ui_->messageLog, *dialogs_,
                                       [this](bool enabled) { EnableDeviceOperations(enabled); });

  for (std::string_view label : kToolTabLabels) {
    // The pages lie over the page area, not inside the tabs.
    ui_->pageTabs->addTab(new QWidget, QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())));
  }
  ui_->pageTabs->setCurrentIndex(static_cast<int>(ToolTab::General));
  CreatePages(deviceName);
  connect(ui_->pageTabs, &QTabWidget::currentChanged, this,
          [this](int selected) { OnTabSelChange(selected, *this, *ui_->messageLog); });
  IdentifyDevice(*ui_->messageLog);
}

ToolWindow::~ToolWindow() {
  general_.reset();
  fuses_.reset();
  advanced_.reset();
  lockBits_.reset();
  autoPage_.reset();
}

void ToolWindow::CreatePages(std::string_view deviceName) {
  general_ = std::make_unique<GeneralPageWidget>(*screen_, *settings_, this);
  fuses_ = std::make_unique<FusesPageWidget>(*screen_, deviceName, this);
  advanced_ = std::make_unique<AdvancedPageWidget>(*screen_, this);
  lockBits_ = std::make_unique<LockBitsPageWidget>(*screen_, deviceName, this);
  autoPage_ = std::make_unique<AutoPageWidget>(
      *screen_, AutoPageWidget::PageOperations(general_->Operations(), fuses_->Operations(), lockBits_->Operations()),
      this);
  general_->Operations().SetDeviceName(deviceName);
  const QRect pageArea = ui_->pageFrame->geometry();
  for (int tab = 0; tab < kToolTabCount; ++tab) {
    ToolPage& page = Page(static_cast<ToolTab>(tab));
    page.setGeometry(pageArea);
    page.hide();
  }
  general_->Operations().OnInitDialog();
  general_->show();
}

MessageLogWidget& ToolWindow::Log() { return *ui_->messageLog; }

QTabWidget& ToolWindow::Tabs() { return *ui_->pageTabs; }

ToolPage& ToolWindow::Page(ToolTab tab) {
  switch (tab) {
    case ToolTab::Fuses:
      return *fuses_;
    case ToolTab::LockBits:
      return *lockBits_;
    case ToolTab::Advanced:
      return *advanced_;
    case ToolTab::Auto:
      return *autoPage_;
    case ToolTab::General:
      break;
  }
  return *general_;
}

void ToolWindow::done(int result) {
  if (DeviceOperationRunning()) return;
  QDialog::done(result);
}

void ToolWindow::HidePage(ToolTab tab) { Page(tab).hide(); }
void ToolWindow::ShowPage(ToolTab tab) { Page(tab).show(); }
void ToolWindow::RefreshFuses() { fuses_->RefreshFuses(); }
void ToolWindow::RefreshLockBits() { lockBits_->RefreshLockBits(); }
void ToolWindow::RefreshAdvanced() { advanced_->RefreshAdvanced(); }

void ToolWindow::EnableDeviceOperations(bool enabled) {
  // A tab switch clears the log of the running operation and reads the target itself.
  ui_->pageTabs->tabBar()->setEnabled(enabled);
  for (int tab = 0; tab < kToolTabCount; ++tab) Page(static_cast<ToolTab>(tab)).SetDeviceOperationsEnabled(enabled);
}

}  // namespace mkii
