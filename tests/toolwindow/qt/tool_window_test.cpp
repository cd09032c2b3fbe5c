// SPDX-License-Identifier: GPL-3.0-or-later
// The tool window on the offscreen platform against the simulated emulator: what it logs,
// which boxes it shows, the files it writes and remembers, and how it stays alive (and
// refuses a second operation) while a worker runs.

#include "toolwindow/qt/tool_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "commands/programming_mode.h"
#include "platform/host_window.h"
#include "programming/hex_file.h"
#include "sim/emulator/fault_rules.h"
#include "sim/emulator/protocol_codes.h"
#include "tests/support/full_disk.h"
#include "tests/support/sim_fixture.h"
#include "tests/toolwindow/qt/window_queries.h"
#include "toolwindow/qt/dialog_units.h"
#include "toolwindow/qt/qt_screen.h"

namespace mkii {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using sim::FaultRule;
using sim::TargetMemory;
using testing::Lines;

// Answers the window's dialogs from queues and records every message box.
class ScriptedDialogs : public Dialogs {
 public:
  void ShowMessage(std::string_view text) override { messages.emplace_back(text); }
  bool AskYesNo(std::string_view text) override {
    messages.emplace_back(text);
    return false;
  }
  std::string OpenFileDialog(const FileDialogOptions& options) override {
    openExtensions.emplace_back(options.defaultExtension);
    return Take(openPaths);
  }
  std::string SaveFileDialog(const FileDialogOptions& options) override {
    saveExtensions.emplace_back(options.defaultExtension);
    return Take(savePaths);
  }

  Lines messages;
  Lines openExtensions;
  Lines saveExtensions;
  std::deque<std::string> openPaths;  // empty: the user cancels
  std::deque<std::string> savePaths;

 private:
  static std::string Take(std::deque<std::string>& queue) {
    if (queue.empty()) return {};
    std::string path = queue.front();
    queue.pop_front();
    return path;
  }
};

Bytes Pattern(std::size_t size, unsigned seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  return bytes;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

Lines IdentificationLines(uint32_t jtagId) {
  char line[32];
  std::snprintf(line, sizeof line, "Get Jtag ID: 0x%04X\r\n", static_cast<unsigned>(jtagId));
  return {line, "Identify the Device Succeed."};
}

// Names the cases of a parameterised test.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& test) const {
    return test.param.name;
  }
};

class ToolWindowTest : public testing::SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "Quorvale", "Quorvale3").clear();
    ASSERT_TRUE(directory_.isValid());
    ConnectOrFail();
  }
  void TearDown() override {
    window_.reset();
    emulator().ClearFaultRules();
    LeaveProgrammingMode();
    SimulatorTest::TearDown();
  }

  ToolWindow& Open(std::string_view deviceName = "ATmega128") {
    window_.reset();
    auto dialogs = std::make_unique<ScriptedDialogs>();
    dialogs_ = dialogs.get();
    window_ = std::make_unique<ToolWindow>(deviceName, ToolWindowServices{nullptr, std::move(dialogs)});
    emulator().ClearLog();
    return *window_;
  }

  Lines LogLines() const { return testing::LinesOf(window_->Log()); }
  template <typename Widget>
  Widget& Control(const char* name) {
    return testing::ControlIn<Widget>(*window_, name);
  }
  QPushButton& Button(const char* name) { return Control<QPushButton>(name); }
  QLineEdit& Field(const char* name) { return Control<QLineEdit>(name); }

  std::string Path(const char* name) const { return directory_.filePath(QLatin1String(name)).toStdString(); }
  // An image file as the read operations write one.
  std::string WriteImage(const char* name, uint32_t address, const Bytes& bytes) const {
    const std::string path = Path(name);
    std::ofstream file(path, std::ios::binary);
    HexWriter(file).WriteBlock(address, bytes);
    file << kHexEndOfFileLine;
    return path;
  }
  std::vector<uint8_t> CommandCodes() {
    std::vector<uint8_t> codes;
    for (const sim::LoggedCommand& command : Commands()) codes.push_back(command.Code());
    return codes;
  }
  Bytes Target(TargetMemory memory, uint32_t length) { return emulator().Target().Read(memory, 0, length); }

  QTemporaryDir directory_;
  ScriptedDialogs* dialogs_ = nullptr;
  std::unique_ptr<ToolWindow> window_;
};

// ---- Opening ------------------------------------------------------------------------------

TEST_F(ToolWindowTest, OpensWithTheIdentificationLinesAndTheGeneralPage) {
  ToolWindow& window = Open();
  EXPECT_EQ(LogLines(), IdentificationLines(emulator().Profile().jtagId));
  EXPECT_EQ(window.Log().item(0)->text().toStdString(),
            IdentificationLines(emulator().Profile().jtagId)[0].substr(0, 22))
      << "the line end is not drawn";
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Jtag mkII"));
  EXPECT_EQ(window.Tabs().currentIndex(), 0);
  for (int tab = 0; tab < kToolTabCount; ++tab) {
    EXPECT_EQ(window.Tabs().tabText(tab).toStdString(), kToolTabLabels[static_cast<std::size_t>(tab)]);
    EXPECT_EQ(!window.Page(static_cast<ToolTab>(tab)).isHidden(), tab == 0) << "tab " << tab;
  }
  const QComboBox& devices = Control<QComboBox>("deviceList");
  ASSERT_EQ(devices.count(), 1);
  EXPECT_EQ(devices.currentText(), QStringLiteral("ATmega128"));
}

TEST_F(ToolWindowTest, WithoutTheEmulatorTheWindowStillOpensAndWorks) {
  ReleaseEmulatorDevice();
  bench().UnplugAll();
  Open();
  EXPECT_EQ(LogLines(), (Lines{"Get Jtag ID Fail!", "Cann't identify the Device."}));
  Button("eraseDeviceButton").click();
  EXPECT_EQ(LogLines(), Lines{"Enter programming mode... Failed!"});
}

TEST_F(ToolWindowTest, LongDeviceNamesAreCutAtTheBufferSize) {
  Open(std::string(2000, 'x'));
  EXPECT_EQ(Control<QComboBox>("deviceList").currentText().size(), kMaxDeviceNameLength);
}

// Every control where its template puts it, with its template id.
TEST_F(ToolWindowTest, ControlsSitWhereTheTemplatesPutThem) {
  struct Placement {
    const char* name;
    int id;
    QRect dialogUnits;
  };
  const Placement placements[] = {
      {"pageTabs", 5000, {7, 4, 255, 146}},
      {"pageFrame", 5001, {9, 20, 248, 124}},
      {"messageLog", 5006, {7, 153, 255, 47}},
      {"deviceList", 5002, {13, 10, 152, 30}},
      {"eraseDeviceButton", 5003, {170, 10, 66, 12}},
      {"flashFileEdit", 5022, {12, 51, 205, 10}},
      {"flashBrowseButton", 5005, {221, 51, 16, 10}},
      {"programFlashButton", 5008, {12, 63, 66, 12}},
      {"verifyFlashButton", 5009, {93, 63, 66, 12}},
      {"readFlashButton", 5010, {172, 63, 66, 12}},
      {"eepromFileEdit", 5006, {11, 97, 205, 10}},
      {"eepromBrowseButton", 5007, {221, 97, 16, 10}},
      {"programEepromButton", 5011, {12, 109, 66, 12}},
      {"verifyEepromButton", 5012, {91, 109, 66, 12}},
      {"readEepromButton", 5013, {172, 109, 66, 12}},
  };
  ToolWindow& window = Open();
  const DialogBaseUnits units = BaseUnitsOf(window.font());
  EXPECT_EQ(window.size(), DialogUnitsToPixels(QSize(269, 207), units));
  for (const Placement& placement : placements) {
    const QWidget& control = Control<QWidget>(placement.name);
    EXPECT_EQ(control.property("controlId").toInt(), placement.id) << placement.name;
    const QRect expected = DialogUnitsToPixels(placement.dialogUnits, units);
    const QRect actual = control.geometry();
    EXPECT_EQ(actual.topLeft(), expected.topLeft()) << placement.name;
    EXPECT_EQ(actual.width(), expected.width()) << placement.name;
    if (placement.id != 5002) {  // a combo box's rectangle is its list's
      EXPECT_EQ(actual.height(), expected.height()) << placement.name;
    }
  }
  for (int tab = 0; tab < kToolTabCount; ++tab) {
    EXPECT_EQ(window.Page(static_cast<ToolTab>(tab)).geometry(), Control<QWidget>("pageFrame").geometry());
  }
}

// ---- Tabs ---------------------------------------------------------------------------------

TEST_F(ToolWindowTest, SelectingATabShowsItsPageAndStartsTheLogAfresh) {
  struct Case {
    ToolTab tab;
    std::optional<Lines> lines;  // none: the page's own read of the target
  };
  const Case cases[] = {
      {ToolTab::Auto, Lines{}},
      {ToolTab::General, Lines{"General operations..."}},
      {ToolTab::Fuses, std::nullopt},
      {ToolTab::LockBits, std::nullopt},
      {ToolTab::Fuses, std::nullopt},
      {ToolTab::Advanced, std::nullopt},
      {ToolTab::General, Lines{"General operations..."}},
  };
  ToolWindow& window = Open();
  for (const Case& selection : cases) {
    emulator().ClearLog();
    window.Tabs().setCurrentIndex(static_cast<int>(selection.tab));
    const std::vector<uint8_t> codes = CommandCodes();
    const bool readTarget = std::count(codes.begin(), codes.end(), sim::kCmndReadMemory) +
                                std::count(codes.begin(), codes.end(), sim::kCmndGetParameter) >
                            0;
    if (selection.lines) {
      EXPECT_EQ(LogLines(), *selection.lines) << "tab " << static_cast<int>(selection.tab);
      EXPECT_FALSE(readTarget) << "tab " << static_cast<int>(selection.tab);
    } else {
      EXPECT_FALSE(LogLines().empty()) << "tab " << static_cast<int>(selection.tab);
      EXPECT_TRUE(readTarget) << "every selection reads afresh: tab " << static_cast<int>(selection.tab);
    }
    for (int tab = 0; tab < kToolTabCount; ++tab) {
      EXPECT_EQ(!window.Page(static_cast<ToolTab>(tab)).isHidden(), tab == static_cast<int>(selection.tab));
    }
  }
  window.Log().AppendMessage("kept");
  window.Tabs().setCurrentIndex(static_cast<int>(ToolTab::General));  // the selected tab again
  EXPECT_EQ(LogLines(), (Lines{"General operations...", "kept"}));
}

TEST_F(ToolWindowTest, EnterAndEscapeInsideAPageNeverCloseTheWindow) {
  ToolWindow& window = Open();
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const Lines before = LogLines();
  for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
    QTest::keyClick(&Field("flashFileEdit"), key);
    EXPECT_TRUE(window.isVisible()) << key;
  }
  EXPECT_EQ(LogLines(), before);
  EXPECT_TRUE(dialogs_->messages.empty());
  QTest::keyClick(&window.Log(), Qt::Key_Escape);  // outside the pages
  EXPECT_FALSE(window.isVisible());
}

// ---- Operations that succeed ------------------------------------------------------------

struct SuccessCase {
  const char* name;
  const char* button;
  Lines lines;
};

class SuccessfulOperationTest : public ToolWindowTest, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(SuccessfulOperationTest, LeavesExactlyItsLines) {
  const Bytes flash = Pattern(700, 3);  // three pages, the last one in part
  const Bytes eeprom = Pattern(100, 5);
  emulator().Target().Write(TargetMemory::Eeprom, 0, eeprom);
  Open();
  Field("flashFileEdit").setText(QString::fromStdString(WriteImage("app.hex", 0, flash)));
  Field("eepromFileEdit").setText(QString::fromStdString(WriteImage("data.eep", 0, eeprom)));
  emulator().ClearLog();

  Button(GetParam().button).click();

  EXPECT_EQ(LogLines(), GetParam().lines);
  EXPECT_TRUE(dialogs_->messages.empty());
  EXPECT_FALSE(emulator().InProgrammingMode());
}

INSTANTIATE_TEST_SUITE_P(Lines, SuccessfulOperationTest,
                         ::testing::Values(SuccessCase{"ProgramFlash",
                                                       "programFlashButton",
                                                       {"Enter programming mode... OK!", "Erase Chip... OK!",
                                                        "Programming flash... OK!", "Leaving programming mode... OK!"}},
                                           SuccessCase{
                                               "VerifyEEPROM",
                                               "verifyEepromButton",
                                               {"Reading EEPROM input file.. OK!", "Enter programming mode... OK!",
                                                "Verify EEPROM... OK!", "Leaving programming mode... OK!"}},
                                           SuccessCase{"EraseDevice",
                                                       "eraseDeviceButton",
                                                       {"Enter programming mode... OK!", "Erasing chip... OK!",
                                                        "Leaving programming mode... OK!"}},
                                           SuccessCase{"ProgramEEPROM",
                                                       "programEepromButton",
                                                       {"Enter programming mode... OK!", "Programming EEPROM... OK!",
                                                        "Leaving programming mode... OK!"}}),
                         CaseName());

TEST_F(ToolWindowTest, ProgramFlashErasesBeforeWritingAndProgramEepromNeverErases) {
  const Bytes flash = Pattern(700, 3);
  const Bytes eeprom = Pattern(100, 5);
  emulator().Target().Write(TargetMemory::Eeprom, 0, Bytes(100, 0x00));
  Open();
  Field("flashFileEdit").setText(QString::fromStdString(WriteImage("app.hex", 0, flash)));
  Field("eepromFileEdit").setText(QString::fromStdString(WriteImage("data.eep", 0, eeprom)));

  emulator().ClearLog();
  Button("programFlashButton").click();
  std::vector<uint8_t> codes = CommandCodes();
  const auto erase = std::find(codes.begin(), codes.end(), sim::kCmndChipErase);
  const auto firstWrite = std::find(codes.begin(), codes.end(), sim::kCmndWriteMemory);
  ASSERT_NE(erase, codes.end());
  EXPECT_LT(erase, firstWrite);
  EXPECT_EQ(Target(TargetMemory::Flash, 700), flash);

  emulator().ClearLog();
  Button("programEepromButton").click();
  codes = CommandCodes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), sim::kCmndChipErase), 0);
  EXPECT_EQ(Target(TargetMemory::Eeprom, 100), eeprom);
  EXPECT_EQ(Target(TargetMemory::Flash, 700), flash) << "the flash survives an EEPROM program";
}

// The debugger must not see the erased image through its page cache.
TEST_F(ToolWindowTest, EraseDeviceLeavesNoStaleFlashPagesForTheDebugger) {
  emulator().Target().Write(TargetMemory::Flash, 0, Bytes{1, 2, 3, 4});
  std::array<uint8_t, 4> bytes{};
  MemoryRequest request{kMemoryProgram, 0, bytes.data(), 4, nullptr};  // as a debugger reads code
  ASSERT_EQ(agent().ReadMemory(&request), 0);
  ASSERT_EQ(bytes, (std::array<uint8_t, 4>{1, 2, 3, 4}));
  Open();
  Button("eraseDeviceButton").click();
  ASSERT_EQ(agent().ReadMemory(&request), 0);
  EXPECT_EQ(bytes, (std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
}

// ---- Operations that fail -----------------------------------------------------------------

struct FailureCase {
  const char* name;
  const char* button;
  const char* field;     // the field the file goes into
  const char* fileText;  // nullptr: a good image of the field's memory
  std::optional<FaultRule> rule;
  Lines lines;  // "*": any line (the reader's own)
};

class FailedOperationTest : public ToolWindowTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedOperationTest, LeavesItsFailureLines) {
  const FailureCase& failure = GetParam();
  Open();
  const std::string path = failure.fileText ? Path("input.hex") : WriteImage("input.hex", 0, Pattern(40, 9));
  if (failure.fileText) std::ofstream(path, std::ios::binary) << failure.fileText;
  Field(failure.field).setText(QString::fromStdString(path));
  if (failure.rule) emulator().AddFaultRule(*failure.rule);

  Button(failure.button).click();

  const Lines lines = LogLines();
  ASSERT_EQ(lines.size(), failure.lines.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (failure.lines[i] != "*") {
      EXPECT_EQ(lines[i], failure.lines[i]) << "line " << i;
    }
  }
  EXPECT_FALSE(emulator().InProgrammingMode());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FailedOperationTest,
    ::testing::Values(FailureCase{"EraseCannotEnterProgrammingMode",
                                  "eraseDeviceButton",
                                  "flashFileEdit",
                                  nullptr,
                                  FaultRule::RespondWith(sim::kRspFailed).OnCommand(sim::kCmndEnterProgMode),
                                  {"Enter programming mode... Failed!"}},
                      FailureCase{"ProgramFlashEraseFails",
                                  "programFlashButton",
                                  "flashFileEdit",
                                  nullptr,
                                  FaultRule::RespondWith(sim::kRspFailed).OnCommand(sim::kCmndChipErase),
                                  {"Enter programming mode... OK!", "Erase Chip... Failed!",
                                   "Leaving programming mode... OK!"}},
                      FailureCase{"ProgramFlashDamagedFile",
                                  "programFlashButton",
                                  "flashFileEdit",
                                  ":10000000ZZ\r\n",
                                  std::nullopt,
                                  {"*", "Analyzing the Intel hex format file failed!"}},
                      FailureCase{"VerifyFlashDamagedFile",
                                  "verifyFlashButton",
                                  "flashFileEdit",
                                  ":10000000ZZ\r\n",
                                  std::nullopt,
                                  {"Reading FLASH input file... Failed!", "*"}},  // and the reader's reason
                      FailureCase{"VerifyEepromDiffers",
                                  "verifyEepromButton",
                                  "eepromFileEdit",
                                  nullptr,
                                  std::nullopt,
                                  {"Reading EEPROM input file.. OK!", "Enter programming mode... OK!",
                                   "Verify EEPROM... Failed!", "Leaving programming mode... OK!"}},
                      FailureCase{"ProgramEepromWriteFails",
                                  "programEepromButton",
                                  "eepromFileEdit",
                                  nullptr,
                                  FaultRule::RespondWith(sim::kRspFailed).OnCommand(sim::kCmndWriteMemory),
                                  {"Enter programming mode... OK!", "Programming EEPROM... Failed!",
                                   "Leaving programming mode... OK!"}},
                      FailureCase{"VerifyFlashCannotEnterProgrammingMode",
                                  "verifyFlashButton",
                                  "flashFileEdit",
                                  nullptr,
                                  FaultRule::RespondWith(sim::kRspFailed).OnCommand(sim::kCmndEnterProgMode),
                                  {"Reading FLASH input file.. OK!", "Enter programming mode... Failed!"}}),
    CaseName());

// ---- Message boxes ------------------------------------------------------------------------

struct BoxCase {
  const char* name;
  const char* button;
  const char* field;  // nullptr: the operation has none
  const char* fieldText;
  std::optional<std::string> savePath;  // the save dialog's answer
  const char* message;
};

class MessageBoxTest : public ToolWindowTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(MessageBoxTest, ShowsItsBoxAndLeavesTheLogAndTheTargetAlone) {
  const BoxCase& box = GetParam();
  Open();
  if (box.field) Field(box.field).setText(QString::fromUtf8(box.fieldText));
  if (box.savePath) dialogs_->savePaths.push_back(*box.savePath);
  const Lines before = LogLines();
  emulator().ClearLog();

  Button(box.button).click();

  EXPECT_EQ(dialogs_->messages, Lines{box.message});
  EXPECT_EQ(LogLines(), before);
  EXPECT_TRUE(Commands().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, MessageBoxTest,
    ::testing::Values(
        BoxCase{"ProgramFlashNoFile", "programFlashButton", "flashFileEdit", "", {}, "请先选择需要编程的HEX文件!"},
        BoxCase{"VerifyFlashNoFile", "verifyFlashButton", "flashFileEdit", "", {}, "请先选择需要校验的HEX文件!"},
        BoxCase{"ProgramEepromNoFile", "programEepromButton", "eepromFileEdit", "", {}, "请先选择需要编程的eep文件!"},
        BoxCase{"VerifyEepromNoFile", "verifyEepromButton", "eepromFileEdit", "", {}, "请先选择需要校验的eep文件!"},
        BoxCase{"ProgramFlashMissingFile",
                "programFlashButton",
                "flashFileEdit",
                "/no/such/app.hex",
                {},
                "目标文件不存在，请重新选择文件!"},
        BoxCase{"VerifyEepromMissingFile",
                "verifyEepromButton",
                "eepromFileEdit",
                "/no/such/data.eep",
                {},
                "目标文件不存在，请重新选择文件!"},
        BoxCase{"ReadFlashCancelled", "readFlashButton", nullptr, nullptr, std::nullopt,
                "请输入要保存读取数据的文件名!"},
        BoxCase{"ReadEepromInvalidPath", "readEepromButton", nullptr, nullptr, "/no/such/directory/data.eep",
                "目标路径不合法，请重新确定文件!"}),
    CaseName());

TEST_F(ToolWindowTest, AnEmptyFieldOpensTheFileDialogFirst) {
  const std::string image = WriteImage("app.hex", 0, Pattern(32, 1));
  Open();
  Button("programFlashButton").click();  // cancelled
  dialogs_->openPaths.push_back(image);
  Button("verifyFlashButton").click();  // chosen: the operation goes on with it
  EXPECT_EQ(dialogs_->openExtensions, (Lines{"hex", "hex"}));
  EXPECT_EQ(dialogs_->messages, Lines{"请先选择需要编程的HEX文件!"});
  EXPECT_EQ(Field("flashFileEdit").text().toStdString(), image);
  EXPECT_EQ(LogLines().front(), "Reading FLASH input file.. OK!");
}

// ---- Reading into files -------------------------------------------------------------------

TEST_F(ToolWindowTest, ASuccessfulReadEndsTheFileWithTheEndRecordAndNoLineEnd) {
  const Bytes image = Pattern(emulator().Profile().flashSize, 11);
  emulator().Target().Write(TargetMemory::Flash, 0, image);
  Open();
  const std::string path = Path("dump.hex");
  dialogs_->savePaths.push_back(path);
  Button("readFlashButton").click();

  EXPECT_EQ(LogLines(),
            (Lines{"Enter programming mode... OK!", "Dumping flash... OK!", "Leaving programming mode... OK!"}));
  const std::string text = ReadWholeFile(path);
  EXPECT_TRUE(text.ends_with("\r\n:00000001FF")) << text.substr(text.size() - 40);
  MemoryChain chain;
  MessageLines readerLines;
  ASSERT_TRUE(ReadHexFile(chain, kMemoryFlash, path, readerLines));
  Bytes read(image.size(), 0xFF);
  for (const MemoryRequest* request = chain.First(); request; request = request->next) {
    std::copy_n(request->buffer, request->length, read.begin() + request->address);
  }
  EXPECT_EQ(read, image);
  EXPECT_EQ(dialogs_->saveExtensions, Lines{"hex"});
}

TEST_F(ToolWindowTest, AFailedReadLeavesNoEndRecord) {
  Open();
  const std::string path = Path("dump.eep");
  dialogs_->savePaths.push_back(path);
  emulator().AddFaultRule(FaultRule::RespondWith(sim::kRspFailed).OnCommand(sim::kCmndReadMemory));
  Button("readEepromButton").click();

  EXPECT_EQ(LogLines(),
            (Lines{"Enter programming mode... OK!", "Dumping EEPROM... Failed!", "Leaving programming mode... OK!"}));
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(ReadWholeFile(path).find(":00000001FF"), std::string::npos);
}

// A full disk is no successful read, even when every record seemed to go out.
TEST_F(ToolWindowTest, AReadIntoAFileThatCannotBeWrittenFails) {
  if (!testing::FullDiskAfter::kAvailable) GTEST_SKIP() << "no file size limit here";
  Open();
  dialogs_->savePaths.push_back(Path("full.eep"));
  const testing::FullDiskAfter full(8);
  Button("readEepromButton").click();
  EXPECT_EQ(LogLines(),
            (Lines{"Enter programming mode... OK!", "Dumping EEPROM... Failed!", "Leaving programming mode... OK!"}));
}

// ---- Waiting for the worker ---------------------------------------------------------------

// The dot counts of the progress lines the log showed, in order.
class ProgressRecorder {
 public:
  ProgressRecorder(MessageLogWidget& log, std::string progressText) : progressText_(std::move(progressText)) {
    QObject::connect(log.model(), &QAbstractItemModel::dataChanged, &log, [this, &log] {
      if (log.LineCount() == 0) return;
      const std::string line = log.Line(log.LineCount() - 1);
      if (!line.starts_with(progressText_) || line.find_first_not_of('.', progressText_.size()) != std::string::npos) {
        return;
      }
      const int dots = static_cast<int>(line.size() - progressText_.size());
      if (dots_.empty() || dots_.back() != dots) dots_.push_back(dots);
    });
  }
  const std::vector<int>& Dots() const { return dots_; }

 private:
  std::string progressText_;
  std::vector<int> dots_;
};

struct ProgressCase {
  const char* name;
  const char* button;
  uint8_t slowCommand;
  const char* progressText;
  int highestDots;
};

class ProgressTest : public ToolWindowTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressTest, TheLastLineCyclesThroughItsDotsWhileTheWindowStaysAlive) {
  const ProgressCase& progress = GetParam();
  Open();
  Field("eepromFileEdit").setText(QString::fromStdString(WriteImage("data.eep", 0, Pattern(160, 2))));
  dialogs_->savePaths.push_back(Path("dump.eep"));
  // About three seconds of slow answers: enough for a whole cycle and then some.
  emulator().AddFaultRule(FaultRule::DelayReply(150ms).OnCommand(progress.slowCommand).Times(20));
  ProgressRecorder recorder(window_->Log(), progress.progressText);
  int timerTicks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++timerTicks; });
  ticker.start(20);
  std::thread sender([&] { MkiiSendMessage(reports_.window(), 0x8000, 0, "from another thread"); });

  Button(progress.button).click();
  sender.join();

  const std::vector<int>& dots = recorder.Dots();
  ASSERT_GE(dots.size(), static_cast<std::size_t>(progress.highestDots + 4)) << ::testing::PrintToString(dots);
  for (std::size_t i = 0; i < dots.size(); ++i) {
    ASSERT_EQ(dots[i], static_cast<int>(i) % (progress.highestDots + 1)) << ::testing::PrintToString(dots);
  }
  EXPECT_GT(timerTicks, 10) << "Qt's events ran during the wait";
  EXPECT_EQ(reports_.Take(), Lines{"from another thread"}) << "host-window messages were delivered";
}

INSTANTIATE_TEST_SUITE_P(Dots, ProgressTest,
                         ::testing::Values(ProgressCase{"Program", "programEepromButton", sim::kCmndWriteMemory,
                                                        "Programming EEPROM...", 16},
                                           ProgressCase{"Read", "readEepromButton", sim::kCmndReadMemory,
                                                        "Dumping EEPROM...", 15}),
                         CaseName());

TEST_F(ToolWindowTest, ASecondOperationIsRefusedWhileOneRuns) {
  ToolWindow& window = Open();
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  Field("eepromFileEdit").setText(QString::fromStdString(WriteImage("data.eep", 0, Pattern(80, 4))));
  emulator().AddFaultRule(FaultRule::DelayReply(150ms).OnCommand(sim::kCmndWriteMemory).Always());
  std::vector<bool> enabledWhileRunning;
  QTimer::singleShot(300, [&] {
    QTabBar& tabs = *window.Tabs().tabBar();
    for (QWidget* control : std::initializer_list<QWidget*>{&Button("eraseDeviceButton"), &Button("readFlashButton"),
                                                            &Field("flashFileEdit"), &Button("startButton"), &tabs}) {
      enabledWhileRunning.push_back(control->isEnabled());
    }
    Button("eraseDeviceButton").click();
    Button("readFlashButton").click();
    QTest::mouseClick(&tabs, Qt::LeftButton, {}, tabs.tabRect(static_cast<int>(ToolTab::Fuses)).center());
    window.reject();
  });

  Button("programEepromButton").click();
  emulator().ClearFaultRules();

  EXPECT_EQ(enabledWhileRunning, (std::vector<bool>{false, false, false, false, false}));
  EXPECT_EQ(LogLines(),
            (Lines{"Enter programming mode... OK!", "Programming EEPROM... OK!", "Leaving programming mode... OK!"}));
  const std::vector<uint8_t> codes = CommandCodes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), sim::kCmndChipErase), 0);
  EXPECT_TRUE(dialogs_->saveExtensions.empty()) << "no read started";
  EXPECT_EQ(window.Tabs().currentIndex(), 0);
  EXPECT_TRUE(window.isVisible()) << "closing waits for the operation";
  EXPECT_TRUE(Button("eraseDeviceButton").isEnabled());
  EXPECT_TRUE(Button("startButton").isEnabled());
  EXPECT_TRUE(window.Tabs().tabBar()->isEnabled());
  window.reject();
  EXPECT_FALSE(window.isVisible());
}

// ---- Remembered files ---------------------------------------------------------------------

TEST_F(ToolWindowTest, TheRememberedFilesComeBackOnTheNextOpeningAndNothingElseDoes) {
  const std::string flash = WriteImage("app.hex", 0, Pattern(32, 1));
  const std::string eeprom = Path("data.eep");
  ToolWindow& first = Open();
  dialogs_->openPaths.push_back(flash);
  Button("flashBrowseButton").click();
  Field("eepromFileEdit").setText(QString::fromStdString(eeprom));  // as typed
  first.Tabs().setCurrentIndex(static_cast<int>(ToolTab::Auto));
  window_.reset();

  QSettings stored(QSettings::NativeFormat, QSettings::UserScope, "Quorvale", "Quorvale3");
  EXPECT_EQ(stored.value("Debuggers/AvrDebugger/YGRFILE/FlashFile").toString().toStdString(), flash);
  EXPECT_EQ(stored.value("Debuggers/AvrDebugger/YGRFILE/EEPROMFile").toString().toStdString(), eeprom);

  ToolWindow& second = Open();
  EXPECT_EQ(Field("flashFileEdit").text().toStdString(), flash);
  EXPECT_EQ(Field("eepromFileEdit").text().toStdString(), eeprom);
  EXPECT_EQ(second.Tabs().currentIndex(), 0);
  EXPECT_EQ(LogLines(), IdentificationLines(emulator().Profile().jtagId));
}

// ---- Pieces -------------------------------------------------------------------------------

TEST(FileDialogFilters, BecomeQtNameFilters) {
  EXPECT_EQ(ToNameFilters("Intel Hex File (*.hex)|*.hex|All Files (*.*)|*.*|"),
            (QStringList{"Intel Hex File (*.hex)", "All Files (*)"}));
  EXPECT_EQ(ToNameFilters("EEPROM File(*.eep)|*.eep|Intel Hex File (*.hex)|*.hex|All Files (*.*)|*.*|"),
            (QStringList{"EEPROM File (*.eep)", "Intel Hex File (*.hex)", "All Files (*)"}));
}

TEST(MessageLogWidgetTest, ReplacingTheLastLineOfAnEmptyLogChangesNothing) {
  MessageLogWidget log;
  log.AppendMessage("one");
  log.ClearMessages();
  log.ReplaceLastMessage("two");
  EXPECT_EQ(log.LineCount(), 0u);
  EXPECT_EQ(log.Line(0), "");
}

// ---- Screenshots --------------------------------------------------------------------------

// Kept in the build tree for a reader to look at: one per tab, and a message box.
TEST_F(ToolWindowTest, Screenshots) {
  const QDir directory(QStringLiteral(MKII_SCREENSHOT_DIR));
  ASSERT_TRUE(directory.mkpath(QStringLiteral(".")));
  ToolWindow& window = Open();
  Field("flashFileEdit").setText(QStringLiteral("/home/avr/blink/blink.hex"));
  Field("eepromFileEdit").setText(QStringLiteral("/home/avr/blink/blink.eep"));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  for (int tab = kToolTabCount - 1; tab >= 0; --tab) {
    window.Tabs().setCurrentIndex(tab);
    if (tab == 0) Button("eraseDeviceButton").click();
    QApplication::processEvents();
    const QImage shot = window.grab().toImage();
    ASSERT_EQ(shot.size(), window.size() * window.devicePixelRatio());
    const QString name = QStringLiteral("tool-window-%1.png").arg(window.Tabs().tabText(tab).toLower());
    EXPECT_TRUE(shot.save(directory.filePath(name)));
  }
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Jtag mkII"), QStringLiteral("目标文件不存在，请重新选择文件!"),
                  QMessageBox::Ok, &window);
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  EXPECT_TRUE(box.grab().save(directory.filePath(QStringLiteral("message-box.png"))));
}

}  // namespace
}  // namespace mkii
