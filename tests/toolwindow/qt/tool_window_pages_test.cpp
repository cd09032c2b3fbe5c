// SPDX-License-Identifier: GPL-3.0-or-later
// The Fuses, LockBits, Advanced and Auto pages in the tool window on the offscreen platform,
// against the simulated emulator: where their controls sit, what their buttons and tabs
// do, and screenshots of each.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSlider>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>

#include "commands/programming_mode.h"
#include "programming/hex_file.h"
#include "sim/emulator/fault_rules.h"
#include "sim/emulator/protocol_codes.h"
#include "sim/emulator/simulated_emulator.h"
#include "tests/support/sim_fixture.h"
#include "tests/toolwindow/qt/window_queries.h"
#include "toolwindow/fuse_table.h"
#include "toolwindow/lock_table.h"
#include "toolwindow/qt/dialog_units.h"
#include "toolwindow/qt/tool_window.h"

namespace mkii {
namespace {

using namespace std::chrono_literals;
using sim::TargetMemory;
using testing::Lines;

class ScriptedDialogs : public Dialogs {
 public:
  void ShowMessage(std::string_view text) override { messages.emplace_back(text); }
  bool AskYesNo(std::string_view text) override {
    questions.emplace_back(text);
    return false;
  }
  std::string OpenFileDialog(const FileDialogOptions&) override { return {}; }
  std::string SaveFileDialog(const FileDialogOptions& options) override {
    saveExtensions.emplace_back(options.defaultExtension);
    if (savePaths.empty()) return {};
    std::string path = savePaths.front();
    savePaths.pop_front();
    return path;
  }

  Lines messages;
  Lines questions;
  Lines saveExtensions;
  std::deque<std::string> savePaths;  // empty: the user cancels
};

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class ToolWindowPagesTest : public testing::SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "Quorvale", "Quorvale3").clear();
    ASSERT_TRUE(directory_.isValid());
    ConnectOrFail();
    // Connecting programs OCDEN; the pages start from the part's factory fuses.
    const DeviceProfile& part = emulator().Profile();
    const uint8_t factory[] = {part.lowFuse, part.highFuse, part.extendedFuse};
    emulator().Target().Write(TargetMemory::Fuses, 0, std::span(factory).first(part.FuseCount()));
    Open(part.name);
  }
  void Open(std::string_view part) {
    window_.reset();
    auto dialogs = std::make_unique<ScriptedDialogs>();
    dialogs_ = dialogs.get();
    window_ = std::make_unique<ToolWindow>(part, ToolWindowServices{nullptr, std::move(dialogs)});
    emulator().ClearLog();
  }
  void TearDown() override {
    window_.reset();
    emulator().ClearFaultRules();
    LeaveProgrammingMode();
    SimulatorTest::TearDown();
  }

  ToolWindow& Window() { return *window_; }
  void Select(ToolTab tab) { window_->Tabs().setCurrentIndex(static_cast<int>(tab)); }
  Lines LogLines() const { return testing::LinesOf(window_->Log()); }
  template <typename Widget>
  Widget& Control(const char* name) {
    return testing::ControlIn<Widget>(*window_, name);
  }
  // A control of one page: the two option pages use the same names.
  template <typename Widget>
  Widget& Control(const char* page, const char* name) {
    auto* control = Control<QWidget>(page).findChild<Widget*>(QLatin1String(name));
    if (!control) throw std::runtime_error(std::string("no control ") + page + "/" + name);
    return *control;
  }
  QPushButton& Button(const char* name) { return Control<QPushButton>(name); }
  QListWidget& List(const char* name) { return Control<QListWidget>(name); }
  std::set<int> Checked(const char* list) {
    std::set<int> rows;
    QListWidget& widget = List(list);
    for (int row = 0; row < widget.count(); ++row) {
      if (widget.item(row)->checkState() == Qt::Checked) rows.insert(row);
    }
    return rows;
  }
  void SetChecked(const char* list, const std::set<int>& rows) {
    QListWidget& widget = List(list);
    for (int row = 0; row < widget.count(); ++row) {
      widget.item(row)->setCheckState(rows.count(row) ? Qt::Checked : Qt::Unchecked);
    }
  }
  // A click on the row's text (not its check box), which sends the list's click notification.
  void ClickRow(const char* list, int row) {
    QListWidget& widget = List(list);
    widget.scrollToItem(widget.item(row));
    const QRect rect = widget.visualItemRect(widget.item(row));
    QTest::mouseClick(widget.viewport(), Qt::LeftButton, {}, QPoint(rect.left() + rect.width() / 2, rect.center().y()));
  }
  std::string Path(const char* name) const { return directory_.filePath(QLatin1String(name)).toStdString(); }

  QTemporaryDir directory_;
  ScriptedDialogs* dialogs_ = nullptr;
  std::unique_ptr<ToolWindow> window_;
};

TEST_F(ToolWindowPagesTest, ControlsSitWhereTheTemplatesPutThem) {
  struct Placement {
    const char* page;
    const char* name;
    int id;
    QRect dialogUnits;
  };
  const Placement placements[] = {
      {"fusesPage", "fuseList", 5007, {5, 7, 239, 94}},
      {"fusesPage", "programFusesButton", 5008, {129, 107, 36, 14}},
      {"fusesPage", "verifyFusesButton", 5009, {169, 107, 36, 14}},
      {"fusesPage", "readFusesButton", 5010, {209, 107, 36, 14}},
      {"fusesPage", "autoVerifyCheck", 5011, {14, 104, 64, 8}},
      {"fusesPage", "smartWarningCheck", 5012, {13, 115, 64, 8}},
      {"lockBitsPage", "lockList", 5007, {5, 7, 239, 94}},
      {"lockBitsPage", "programLockBitsButton", 5008, {129, 107, 36, 14}},
      {"lockBitsPage", "verifyLockBitsButton", 5009, {169, 107, 36, 14}},
      {"lockBitsPage", "readLockBitsButton", 5010, {209, 107, 36, 14}},
      {"lockBitsPage", "autoVerifyCheck", 5011, {14, 104, 64, 8}},
      {"lockBitsPage", "smartWarningCheck", 5012, {13, 115, 64, 8}},
      {"advancedPage", "signatureEdit", 5004, {12, 15, 226, 12}},
      {"advancedPage", "voltageSlider", 5019, {15, 57, 174, 20}},
      {"advancedPage", "voltageEdit", 5021, {198, 58, 40, 12}},
      {"autoPage", "operationList", 5007, {5, 7, 121, 116}},
      {"autoPage", "startButton", 5012, {135, 15, 50, 10}},
      {"autoPage", "fuseWarningsCheck", 5013, {135, 31, 87, 8}},
      {"autoPage", "logToFileCheck", 5014, {150, 53, 47, 8}},
      {"autoPage", "overwriteRadio", 5015, {153, 63, 49, 8}},
      {"autoPage", "appendRadio", 5016, {153, 72, 38, 8}},
      {"autoPage", "browseLogFileButton", 5017, {150, 82, 50, 10}},
  };
  const DialogBaseUnits units = BaseUnitsOf(Window().font());
  for (const Placement& placement : placements) {
    SCOPED_TRACE(placement.name);
    const auto& page = Control<QWidget>(placement.page);
    const auto* control = page.findChild<QWidget*>(QLatin1String(placement.name));
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->property("controlId").toInt(), placement.id);
    QRect expected = DialogUnitsToPixels(placement.dialogUnits, units);
    // A check box widens to keep its whole text, as a label does.
    if (qobject_cast<const QCheckBox*>(control)) {
      expected.setWidth(std::max(expected.width(), control->sizeHint().width()));
    }
    EXPECT_EQ(control->geometry(), expected);
  }
  const std::pair<const char*, int> templates[] = {
      {"fusesPage", 5002}, {"lockBitsPage", 5003}, {"advancedPage", 5004}, {"autoPage", 5005}};
  for (const auto& [page, id] : templates) EXPECT_EQ(Control<QWidget>(page).property("templateId").toInt(), id);
}

TEST_F(ToolWindowPagesTest, TheListsHoldTheOptionTextsUncheckedAtFirst) {
  QListWidget& fuses = List("fuseList");
  ASSERT_EQ(fuses.count(), 72);
  for (int row = 0; row < fuses.count(); ++row) {
    EXPECT_EQ(fuses.item(row)->text().toStdString(), FuseOptionTable[row].text);
  }
  QListWidget& locks = List("lockList");
  ASSERT_EQ(locks.count(), 11);
  for (int row = 0; row < locks.count(); ++row) {
    EXPECT_EQ(locks.item(row)->text().toStdString(), LockOptionTable[row].text);
  }
  EXPECT_EQ(List("operationList").count(), 15);
  EXPECT_EQ(List("operationList").item(8)->text(), QStringLiteral("Write osc. cal. byte"));
  EXPECT_TRUE(Checked("fuseList").empty());
  EXPECT_TRUE(Checked("lockList").empty());
  EXPECT_TRUE(Checked("operationList").empty());
}

TEST_F(ToolWindowPagesTest, SelectingFusesReadsTheTargetEveryTime) {
  Select(ToolTab::Fuses);
  EXPECT_EQ(LogLines(), (Lines{"Enter programming mode... OK!", "Reading fuses ... 0xfd, 0x99, 0xe1 ... OK!",
                               "Leaving programming mode... OK!"}));
  EXPECT_EQ(Checked("fuseList"), (std::set<int>{0, 3, 4, 10, 13, 20}));
  const uint8_t all[] = {0xFF, 0xFF, 0xFF};
  emulator().Target().Write(TargetMemory::Fuses, 0, all);
  Select(ToolTab::General);
  Select(ToolTab::Fuses);
  EXPECT_EQ(Checked("fuseList"), (std::set<int>{7, 13, 71}));
}

TEST_F(ToolWindowPagesTest, FuseButtonsProgramVerifyAndRead) {
  Select(ToolTab::Fuses);
  SetChecked("fuseList", {2, 3, 4, 10, 13, 28});
  Control<QCheckBox>("fusesPage", "autoVerifyCheck").click();
  Button("programFusesButton").click();
  EXPECT_EQ(LogLines(),
            (Lines{"Start Programing Fuses ...", "Enter programming mode... OK!",
                   "Writing fuses ... 0xff, 0x19, 0xe4 ... OK!", "Reading fuses ... 0xff, 0x19, 0xe4 ... OK!",
                   "Fuse bits verification... OK!", "Leaving programming mode... OK!"}));
  Button("verifyFusesButton").click();
  EXPECT_EQ(LogLines().at(4), "Fuse bits verification... OK!");
  Button("readFusesButton").click();
  EXPECT_EQ(LogLines().front(), "Start Reading Fuses ...");
  EXPECT_TRUE(dialogs_->messages.empty());
}

TEST_F(ToolWindowPagesTest, AClickOnAGroupRowUnchecksTheOthersOfItsGroup) {
  Select(ToolTab::Fuses);
  SetChecked("fuseList", {3, 7, 8, 9, 13, 20});
  ClickRow("fuseList", 8);
  EXPECT_EQ(Checked("fuseList"), (std::set<int>{3, 8, 13, 20}));
  Select(ToolTab::LockBits);
  SetChecked("lockList", {0, 3, 4, 5, 7});
  ClickRow("lockList", 4);
  EXPECT_EQ(Checked("lockList"), (std::set<int>{0, 4, 7}));
}

TEST_F(ToolWindowPagesTest, EmptyFuseGroupsAreMessageBoxesAndTheLogStays) {
  Select(ToolTab::Auto);  // an empty log and nothing read
  Control<QWidget>("fusesPage").show();
  Button("programFusesButton").click();
  EXPECT_EQ(dialogs_->messages, Lines{"BOOT启动FLASH大小必须选择，必须在列表的7到10选择"});
  EXPECT_EQ(Checked("fuseList"), std::set<int>{10});
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(Commands().empty());
}

TEST_F(ToolWindowPagesTest, SmartWarningAsksBeforeShuttingJtagOut) {
  Select(ToolTab::Fuses);
  SetChecked("fuseList", {0, 4, 10, 13, 20});  // JTAGEN unprogrammed
  Control<QCheckBox>("fusesPage", "smartWarningCheck").click();
  emulator().ClearLog();
  Button("programFusesButton").click();  // answered No
  ASSERT_EQ(dialogs_->questions.size(), 1u);
  EXPECT_NE(dialogs_->questions[0].find("JTAGEN=1"), std::string::npos);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(ToolWindowPagesTest, LockBitsReadAndProgram) {
  emulator().Target().WriteByte(TargetMemory::Lock, 0, 0xFC);
  Select(ToolTab::LockBits);
  EXPECT_EQ(LogLines(), (Lines{"Enter programming mode... OK!", "Reading lock bits ... 0xfc ... OK!",
                               "Leaving programming mode... OK!"}));
  EXPECT_EQ(Checked("lockList"), (std::set<int>{2, 3, 7}));
  emulator().ClearLog();
  Control<QCheckBox>("lockBitsPage", "autoVerifyCheck").click();
  Button("programLockBitsButton").click();
  EXPECT_EQ(LogLines(), (Lines{"Start Programming Lock Bits ...", "Enter programming mode... OK!",
                               "Writing Lock Bits ... 0xfc... OK!", "Reading Lock Bits ... 0xfc ... OK!",
                               "Lock bits verification... OK!", "Leaving programming mode... OK!"}));
  std::vector<uint8_t> written;
  for (const auto& command : Commands()) {
    if (command.Code() == sim::kCmndWriteMemory) written.push_back(command.body.back());
  }
  EXPECT_EQ(written, (std::vector<uint8_t>{0xFF, 0xFC}));
}

TEST_F(ToolWindowPagesTest, AdvancedShowsSignatureJtagIdAndVoltageOnADisabledSlider) {
  emulator().Target().SetJtagId(0x12345678);
  emulator().Target().SetTargetVoltageMv(3300);
  Select(ToolTab::Advanced);
  EXPECT_EQ(Control<QLineEdit>("signatureEdit").text(), QStringLiteral("0x1E 0x97 0x02 ( Jtag ID is 0x12345678 )"));
  EXPECT_EQ(Control<QLineEdit>("voltageEdit").text(), QStringLiteral("   3.30 v"));
  QSlider& slider = Control<QSlider>("voltageSlider");
  EXPECT_EQ(slider.value(), 2700);
  EXPECT_FALSE(slider.isEnabled());
  EXPECT_EQ(slider.minimum(), 0);
  EXPECT_EQ(slider.maximum(), 6000);

  // Every voltage as a refresh shows it, also those too low for programming mode.
  const struct {
    uint32_t millivolts;
    const char* text;
    int position;
  } cases[] = {{5000, "   5.00 v", 1000}, {3300, "   3.30 v", 2700}, {0, "   0.00 v", 6000},
               {6000, "   6.00 v", 0},    {6001, "   6.00 v", 0},    {6500, "   6.50 v", 0}};
  AdvancedPage& page = Control<AdvancedPageWidget>("advancedPage").Operations();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.millivolts);
    page.ShowTargetInfo({0x1E, 0x97, 0x02}, 0x12345678, c.millivolts);
    EXPECT_EQ(Control<QLineEdit>("voltageEdit").text().toStdString(), c.text);
    EXPECT_EQ(slider.value(), c.position);
    EXPECT_FALSE(slider.isEnabled());
  }
}

TEST_F(ToolWindowPagesTest, AutoRunsTheCheckedItemsIntoALogFile) {
  Select(ToolTab::Auto);
  QListWidget& operations = List("operationList");
  operations.item(kAutoReadFuses)->setCheckState(Qt::Checked);
  operations.item(kAutoReadLockBits)->setCheckState(Qt::Checked);
  EXPECT_FALSE(Button("browseLogFileButton").isEnabled());
  Control<QCheckBox>("logToFileCheck").click();
  EXPECT_TRUE(Button("browseLogFileButton").isEnabled());
  EXPECT_TRUE(Control<QRadioButton>("appendRadio").isEnabled());
  EXPECT_TRUE(Control<QRadioButton>("overwriteRadio").isChecked());
  const std::string log = Path("run.txt");
  dialogs_->savePaths.push_back(log);
  Button("browseLogFileButton").click();

  Button("startButton").click();
  Control<QRadioButton>("appendRadio").click();
  Button("startButton").click();

  const Lines run = {"Start Reading Fuses ...",
                     "Enter programming mode... OK!",
                     "Reading fuses ... 0xfd, 0x99, 0xe1 ... OK!",
                     "Leaving programming mode... OK!",
                     "",
                     "Start Reading Lock Bits ...",
                     "Enter programming mode... OK!",
                     "Reading lock bits ... 0xff ... OK!",
                     "Leaving programming mode... OK!",
                     ""};
  std::istringstream file(ReadWholeFile(log));
  Lines lines;
  for (std::string line; std::getline(file, line);) {
    ASSERT_FALSE(line.empty()) << "a line without CR";
    EXPECT_EQ(line.back(), '\r');
    lines.push_back(line.substr(0, line.size() - 1));
  }
  ASSERT_EQ(lines.size(), 2 * (run.size() + 1));
  for (std::size_t half : {std::size_t{0}, run.size() + 1}) {
    EXPECT_EQ(lines[half].rfind("Date: ", 0), 0u) << lines[half];
    EXPECT_EQ(Lines(lines.begin() + static_cast<std::ptrdiff_t>(half) + 1,
                    lines.begin() + static_cast<std::ptrdiff_t>(half + 1 + run.size())),
              run);
  }
  EXPECT_EQ(dialogs_->saveExtensions, Lines{"txt"});
  EXPECT_TRUE(dialogs_->messages.empty());
}

TEST_F(ToolWindowPagesTest, ASecondStartIsRefusedWhileARunWaitsForItsWorker) {
  Window().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window()));
  const std::string image = Path("data.eep");
  {
    std::ofstream file(image, std::ios::binary);
    HexWriter(file).WriteBlock(0, std::vector<uint8_t>(64, 0x5A));
    file << kHexEndOfFileLine;
  }
  Control<QLineEdit>("eepromFileEdit").setText(QString::fromStdString(image));
  Select(ToolTab::Auto);
  List("operationList").item(kAutoProgramEeprom)->setCheckState(Qt::Checked);
  emulator().AddFaultRule(sim::FaultRule::DelayReply(150ms).OnCommand(sim::kCmndWriteMemory).Always());
  std::vector<bool> enabledWhileRunning;
  QTimer::singleShot(300, [&] {
    for (const char* button : {"startButton", "programFusesButton", "readLockBitsButton"}) {
      enabledWhileRunning.push_back(Button(button).isEnabled());
    }
    Button("startButton").click();
    Button("readLockBitsButton").click();
  });
  emulator().ClearLog();
  Button("startButton").click();
  emulator().ClearFaultRules();

  EXPECT_EQ(enabledWhileRunning, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(LogLines(),
            (Lines{"Enter programming mode... OK!", "Programming EEPROM... OK!", "Leaving programming mode... OK!"}));
  std::size_t entries = 0;
  for (const auto& command : Commands()) entries += command.Code() == sim::kCmndEnterProgMode;
  EXPECT_EQ(entries, 1u) << "one operation ran";
  EXPECT_TRUE(Button("startButton").isEnabled());
  EXPECT_TRUE(Button("programFusesButton").isEnabled());
}

// Kept in the build tree for a reader to look at: each page with what it read or holds.
TEST_F(ToolWindowPagesTest, Screenshots) {
  const QDir directory(QStringLiteral(MKII_SCREENSHOT_DIR));
  ASSERT_TRUE(directory.mkpath(QStringLiteral(".")));
  Window().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window()));
  const auto shoot = [&](ToolTab tab, const char* name) {
    Select(tab);
    QApplication::processEvents();
    EXPECT_TRUE(Window().grab().save(directory.filePath(QLatin1String(name))));
  };
  shoot(ToolTab::Fuses, "fuses-page.png");
  shoot(ToolTab::LockBits, "lock-bits-page.png");
  shoot(ToolTab::Advanced, "advanced-page.png");
  List("operationList").item(kAutoCheckSignature)->setCheckState(Qt::Checked);
  List("operationList").item(kAutoReadFuses)->setCheckState(Qt::Checked);
  Select(ToolTab::Auto);
  Control<QCheckBox>("logToFileCheck").click();
  shoot(ToolTab::Auto, "auto-page.png");
}

// The same window on an ATmega2560: the simulated emulator's part, and the pages' rows.
class Atmega2560PagesTest : public ToolWindowPagesTest {
 protected:
  void SetUp() override {
    setenv(sim::kDeviceEnvironmentVariable, "m2560", 1);
    ToolWindowPagesTest::SetUp();
  }
  void TearDown() override {
    ToolWindowPagesTest::TearDown();
    unsetenv(sim::kDeviceEnvironmentVariable);
  }
  // The row whose text holds piece; fails the test when there is none.
  int Row(const char* list, const std::string& piece) {
    QListWidget& widget = List(list);
    for (int row = 0; row < widget.count(); ++row) {
      if (widget.item(row)->text().toStdString().find(piece) != std::string::npos) return row;
    }
    ADD_FAILURE() << "no row with " << piece;
    return 0;
  }
  uint8_t Fuse(uint32_t index) { return emulator().Target().ReadByte(TargetMemory::Fuses, index); }
};

TEST_F(Atmega2560PagesTest, TheFusesPageShowsThePartsOwnFuses) {
  ASSERT_EQ(emulator().Profile().name, "ATmega2560");
  QListWidget& fuses = List("fuseList");
  EXPECT_NE(fuses.item(0)->text().toStdString(), FuseOptionTable[0].text);  // no M103C on this part
  Row("fuseList", "[BODLEVEL=111]");
  Row("fuseList", "Divide clock by 8 internally; [CKDIV8=0]");
  Row("fuseList", "Boot Flash section size=4096 words Boot start address=$1F000; [BOOTSZ=00] ; default value");
  Row("fuseList",
      "Int. RC Osc. 8 MHz; Start-up time: 6 CK + 14 CK + 65 ms (slowly rising power); [CKSEL=0010 SUT=10]; default "
      "value");
  Row("fuseList",
      "Ext. Crystal/Resonator; Start-up time: 16K CK + 14 CK + 65 ms (crystal, slowly rising power); [CKSEL=1111 "
      "SUT=11]");
  Select(ToolTab::Fuses);
  EXPECT_THAT(LogLines(), ::testing::Contains("Reading fuses ... 0xff, 0x99, 0x62 ... OK!"));
  const std::set<int> factory = Checked("fuseList");
  EXPECT_TRUE(factory.count(Row("fuseList", "[JTAGEN=0]")));
  EXPECT_TRUE(factory.count(Row("fuseList", "[CKDIV8=0]")));
  EXPECT_TRUE(factory.count(Row("fuseList", "[CKSEL=0010 SUT=10]")));
  EXPECT_FALSE(factory.count(Row("fuseList", "[WDTON=0]")));
}

// Each box writes the bit it names, and nothing else: WDTON is bit 4 of the high fuse here
// (bit 0 of the extended one on the ATmega128), CKDIV8 bit 7 of the low fuse.
TEST_F(Atmega2560PagesTest, ProgrammingABoxWritesTheBitItNames) {
  Select(ToolTab::Fuses);
  List("fuseList").item(Row("fuseList", "[WDTON=0]"))->setCheckState(Qt::Checked);
  List("fuseList").item(Row("fuseList", "[CKDIV8=0]"))->setCheckState(Qt::Unchecked);
  Button("programFusesButton").click();
  EXPECT_THAT(LogLines(), ::testing::Contains("Writing fuses ... 0xff, 0x89, 0xe2 ... OK!"));
  EXPECT_EQ(Fuse(0), 0xE2);
  EXPECT_EQ(Fuse(1), 0x89);
  EXPECT_EQ(Fuse(2), 0xFF);
  Select(ToolTab::LockBits);
  EXPECT_EQ(List("lockList").count(), 11);
  EXPECT_EQ(List("lockList").item(9)->text().toStdString(), LockOptionTable[9].text);
}

TEST_F(Atmega2560PagesTest, APartTheTableDoesNotKnowGetsALineAndNoProgramming) {
  Open("ATmega999");
  for (const char* list : {"fuseList", "lockList"}) {
    ASSERT_EQ(List(list).count(), 1);
    EXPECT_THAT(List(list).item(0)->text().toStdString(), ::testing::HasSubstr("does not know \"ATmega999\""));
    EXPECT_FALSE(List(list).item(0)->flags() & Qt::ItemIsUserCheckable);
  }
  EXPECT_FALSE(Button("programFusesButton").isEnabled());
  EXPECT_FALSE(Button("programLockBitsButton").isEnabled());
  Select(ToolTab::Fuses);
  EXPECT_THAT(LogLines(), ::testing::ElementsAre(::testing::HasSubstr("its fuses are not shown")));
  EXPECT_FALSE(Button("programFusesButton").isEnabled());  // still, after the tab's read
  EXPECT_EQ(Fuse(1), 0x99);
}

TEST_F(Atmega2560PagesTest, Screenshot) {
  const QDir directory(QStringLiteral(MKII_SCREENSHOT_DIR));
  ASSERT_TRUE(directory.mkpath(QStringLiteral(".")));
  Window().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window()));
  Select(ToolTab::Fuses);
  QApplication::processEvents();
  EXPECT_TRUE(Window().grab().save(directory.filePath(QStringLiteral("fuses-page-atmega2560.png"))));
}

}  // namespace
}  // namespace mkii
