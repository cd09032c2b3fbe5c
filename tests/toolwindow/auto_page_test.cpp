// SPDX-License-Identifier: GPL-3.0-or-later
// The Auto page: the batch over the checked items, its log file, and the signature check,
// with the Fuses and LockBits pages against the simulated emulator.

#include "toolwindow/auto_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/full_disk.h"
#include "tests/toolwindow/page_device_support.h"
#include "toolwindow/fuses_page.h"
#include "toolwindow/lock_bits_page.h"

namespace mkii {
namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

std::tm RunTime() {
  std::tm time{};
  time.tm_year = 2026 - 1900;
  time.tm_mon = 11;
  time.tm_mday = 22;
  time.tm_wday = 2;
  time.tm_hour = 19;
  time.tm_min = 47;
  time.tm_sec = 21;
  return time;
}

constexpr char kRunDate[] = "Date: Tuesday, December 22, 2026  Time(hh:mm:ss): 19:47:21\r\n";

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The file's lines without their CR LF ends; a last part without CR LF is kept as a line.
Lines SplitCrLf(const std::string& text) {
  Lines lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

TEST(FormatRunDate, EnglishNamesTwoDigitFieldsAndCrLf) {
  EXPECT_EQ(FormatRunDate(RunTime()), kRunDate);
  std::tm early{};
  early.tm_year = 2027 - 1900;
  early.tm_mon = 0;
  early.tm_mday = 3;
  early.tm_wday = 0;
  early.tm_hour = 7;
  early.tm_min = 5;
  early.tm_sec = 9;
  EXPECT_EQ(FormatRunDate(early), "Date: Sunday, January 03, 2027  Time(hh:mm:ss): 07:05:09\r\n");
}

TEST(AutoOperationTexts, FifteenItemsInListOrder) {
  EXPECT_EQ(Lines(AutoOperationTexts.begin(), AutoOperationTexts.end()),
            (Lines{"Erase Device", "Check signature", "Program FLASH", "Verify FLASH", "Read FLASH", "Program EEPROM",
                   "Verify EEPROM", "Read EEPROM", "Write osc. cal. byte", "Program fuses", "Verify fuses",
                   "Read fuses", "Program lock bits", "Verify lock bits", "Read lock bits"}));
}

class AutoPageTest : public testing::PageDeviceTest {
 protected:
  void SetUp() override {
    PageDeviceTest::SetUp();
    directory = fs::temp_directory_path() / ("mkii_auto_page_" + std::to_string(::getpid()));
    fs::create_directories(directory);
    logPath = directory / "run.txt";
  }
  void TearDown() override {
    fs::remove_all(directory);
    PageDeviceTest::TearDown();
  }

  BatchOperations PageOperations() {
    BatchOperations operations;
    operations.programFuses = [this](bool warn) { fuses.ProgramFuses(warn); };
    operations.verifyFuses = [this] { fuses.VerifyFuses(); };
    operations.readFuses = [this] { fuses.ReadFuses(); };
    operations.programLockBits = [this](bool warn) { lockBits.ProgramLockBits(warn); };
    operations.verifyLockBits = [this] { lockBits.VerifyLockBits(); };
    operations.readLockBits = [this] { lockBits.ReadLockBits(); };
    return operations;
  }
  void LogTo(const fs::path& path) {
    view.logToFile = true;
    screen.savePaths.push_back(path.string());
  }

  fs::path directory;
  fs::path logPath;
  testing::FakeOptionList fuseList{72};
  testing::FakeOptionList lockList{11};
  FusesPage fuses{screen, fuseList, &Atmega128FuseOptions(), "ATmega128"};
  LockBitsPage lockBits{screen, lockList, &Atmega128LockOptions(), "ATmega128"};
  testing::FakeAutoView view;
  AutoPage page{screen, view, PageOperations(), RunTime};
};

TEST_F(AutoPageTest, ReadFusesAndLockBitsLoggedToAFile) {
  view.checked = {kAutoReadFuses, kAutoReadLockBits};
  LogTo(logPath);
  page.StartSequence();
  const std::string expected = ReadAll(fs::path(MKII_TEST_DATA) / "auto_read_fuses_and_lock_bits.txt");
  ASSERT_FALSE(expected.empty());
  const std::string written = ReadAll(logPath);
  EXPECT_EQ(SplitCrLf(written), SplitCrLf(expected));
  EXPECT_EQ(written, expected);
  EXPECT_EQ(screen.saveFilters, Lines{"Text Files (*.txt)|*.txt|All Files (*.*)|*.*|"});
  EXPECT_EQ(screen.dialogExtensions, Lines{"txt"});
  EXPECT_TRUE(screen.confirmOverwrite);
  EXPECT_EQ(page.LogPath(), logPath.string());
  EXPECT_TRUE(screen.messages.empty());
}

TEST_F(AutoPageTest, OverWriteReplacesTheFileAndAppendAddsToIt) {
  view.checked = {kAutoReadLockBits};
  LogTo(logPath);
  std::ofstream(logPath, std::ios::binary) << "old run\r\n";
  const std::string run = std::string(kRunDate) +
                          "Start Reading Lock Bits ...\r\nEnter programming mode... OK!\r\n"
                          "Reading lock bits ... 0xff ... OK!\r\nLeaving programming mode... OK!\r\n\r\n";
  page.StartSequence();
  EXPECT_EQ(ReadAll(logPath), run);

  view.overwrite = false;
  page.StartSequence();  // the path is kept: no second dialog
  EXPECT_EQ(ReadAll(logPath), run + run);
  EXPECT_EQ(screen.dialogExtensions.size(), 1u);

  const fs::path fresh = directory / "fresh.txt";
  page.BrowseLogFile();  // cancelled: the path stays
  EXPECT_EQ(page.LogPath(), logPath.string());
  screen.savePaths.push_back(fresh.string());
  page.BrowseLogFile();
  page.StartSequence();  // Append creates a missing file
  EXPECT_EQ(ReadAll(fresh), run);
}

TEST_F(AutoPageTest, NoPathOrABadPathRunsNothing) {
  view.checked = {kAutoReadFuses};
  view.logToFile = true;
  screen.log.AppendMessage("earlier line");
  page.StartSequence();  // the dialog is cancelled
  EXPECT_EQ(screen.messages, Lines{"请选择要保存的日志文件名!!!"});
  EXPECT_EQ(screen.Lines(), Lines{"earlier line"});

  screen.savePaths.push_back((directory / "missing" / "run.txt").string());
  page.StartSequence();
  EXPECT_EQ(screen.messages.back(), "目标路径不合法，请重新确定文件!");
  EXPECT_EQ(screen.Lines(), Lines{"earlier line"});
  EXPECT_TRUE(Commands().empty());
}

TEST_F(AutoPageTest, NothingCheckedWritesOnlyTheDateLine) {
  screen.log.AppendMessage("earlier line");
  page.StartSequence();
  EXPECT_EQ(screen.Lines(), Lines{"earlier line"});
  EXPECT_TRUE(screen.dialogExtensions.empty());

  LogTo(logPath);
  page.StartSequence();
  EXPECT_EQ(ReadAll(logPath), kRunDate);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(AutoPageTest, TheOscillatorItemRunsNothingButLogsTheLinesAsTheyStand) {
  screen.log.AppendMessage("line one");
  screen.log.AppendMessage("Get Jtag ID: 0x0000\r\n");
  view.checked = {kAutoWriteOscCalByte};
  LogTo(logPath);
  page.StartSequence();
  EXPECT_EQ(ReadAll(logPath), std::string(kRunDate) + "line one\r\nGet Jtag ID: 0x0000\r\n\r\n\r\n");
  EXPECT_TRUE(Commands().empty());
}

TEST_F(AutoPageTest, CheckSignature) {
  view.checked = {kAutoCheckSignature};
  page.StartSequence();
  EXPECT_EQ(screen.Lines(),
            (Lines{"Enter programming mode... OK!", "Reading Signature Bytes ... 0x1e, 0x97, 0x02 ... OK!",
                   "Leaving programming mode... OK!"}));
}

TEST_F(AutoPageTest, CheckSignatureFailingToEnterAddsALineBelowTheOldOnes) {
  screen.log.AppendMessage("line one");
  screen.log.AppendMessage("line two");
  FailNext(sim::kCmndEnterProgMode);
  view.checked = {kAutoCheckSignature};
  LogTo(logPath);
  page.StartSequence();
  EXPECT_EQ(screen.Lines(), (Lines{"line one", "line two", "Enter Programing mode... Fail!"}));
  EXPECT_EQ(SplitCrLf(ReadAll(logPath)), (Lines{std::string(kRunDate, sizeof kRunDate - 3), "line one", "line two",
                                                "Enter Programing mode... Fail!", ""}));
}

TEST_F(AutoPageTest, CheckedItemsRunInListOrderAndTheProgramOperationsGetTheWarningsBox) {
  Lines calls;
  BatchOperations operations;
  const auto record = [&calls](const char* name) { return [&calls, name] { calls.emplace_back(name); }; };
  operations.eraseDevice = record("erase");
  operations.readEeprom = record("read eeprom");
  operations.readLockBits = record("read lock bits");
  operations.programFuses = [&calls](bool warn) { calls.push_back(warn ? "program fuses, warn" : "program fuses"); };
  operations.programLockBits = [&calls](bool warn) { calls.push_back(warn ? "program lock, warn" : "program lock"); };
  AutoPage batch(screen, view, operations, RunTime);
  view.checked = {kAutoReadLockBits, kAutoProgramFuses, kAutoEraseDevice, kAutoProgramLockBits, kAutoReadEeprom};
  batch.StartSequence();
  view.fuseWarnings = true;
  view.checked = {kAutoProgramLockBits, kAutoProgramFuses};
  batch.StartSequence();
  EXPECT_EQ(calls, (Lines{"erase", "read eeprom", "program fuses", "program lock", "read lock bits",
                          "program fuses, warn", "program lock, warn"}));
}

TEST_F(AutoPageTest, TheFuseWarningsBoxGuardsTheRealProgramOperation) {
  fuses.ShowFuseBytes({0xE1, 0xD9, 0xFD});  // JTAGEN unprogrammed
  emulator().ClearLog();
  view.fuseWarnings = true;
  view.checked = {kAutoProgramFuses};
  page.StartSequence();  // answered No
  EXPECT_EQ(screen.questions.size(), 1u);
  EXPECT_TRUE(MemoryWrites().empty());
}

TEST_F(AutoPageTest, ASecondStartDuringARunIsRefused) {
  int runs = 0;
  BatchOperations operations;
  AutoPage* self = nullptr;
  operations.readFuses = [&] {
    ++runs;
    self->StartSequence();  // as a click on Start while an operation waits would
  };
  AutoPage batch(screen, view, operations, RunTime);
  self = &batch;
  view.checked = {kAutoReadFuses};
  batch.StartSequence();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(batch.Running());
  EXPECT_EQ(screen.enabledStates, (std::vector<bool>{false, true}));
}

TEST_F(AutoPageTest, AFailedWriteOfTheLogFileIsReported) {
  if (!testing::FullDiskAfter::kAvailable) GTEST_SKIP() << "no file size limit here";
  view.checked = {kAutoReadFuses};
  LogTo(logPath);
  const testing::FullDiskAfter full(8);
  page.StartSequence();
  EXPECT_EQ(screen.messages, Lines{"日志文件写入失败, 日志可能不完整!"});
}

TEST_F(AutoPageTest, LogToFileEnablesItsControls) {
  view.logToFile = true;
  page.OnLogToFile();
  EXPECT_TRUE(view.logControlsEnabled);
  view.logToFile = false;
  page.OnLogToFile();
  EXPECT_FALSE(view.logControlsEnabled);
}

}  // namespace
}  // namespace mkii
