// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/auto_page.h"

#include <filesystem>
#include <fstream>
#include <optional>

#include "commands/programming_mode.h"
#include "toolwindow/advanced_page.h"
#include "toolwindow/page_steps.h"

namespace mkii {
namespace {

constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};

const char* NameAt(std::span<const char* const> names, int index) {
  return index >= 0 && index < static_cast<int>(names.size()) ? names[static_cast<std::size_t>(index)] : "?";
}

std::filesystem::path Utf8Path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void Call(const std::function<void()>& operation) {
  if (operation) operation();
}

void Call(const std::function<void(bool)>& operation, bool argument) {
  if (operation) operation(argument);
}

// The log's lines, each ended by CR LF, the last one by a second CR LF.
void WriteLogLines(std::ofstream& file, const MessageLog& log) {
  const std::size_t count = log.LineCount();
  for (std::size_t i = 0; i < count; ++i) {
    file << log.Line(i) << "\r\n";
    if (i + 1 == count) file << "\r\n";
  }
}

// Marks a run in progress, so that a second Start is refused.
class RunFlag {
 public:
  explicit RunFlag(bool& running) : running_(running) { running_ = true; }
  ~RunFlag() { running_ = false; }
  RunFlag(const RunFlag&) = delete;
  RunFlag& operator=(const RunFlag&) = delete;

 private:
  bool& running_;
};

}  // namespace

const std::array<const char*, kAutoItemCount> AutoOperationTexts = {
    "Erase Device",   "Check signature", "Program FLASH",     "Verify FLASH",         "Read FLASH",
    "Program EEPROM", "Verify EEPROM",   "Read EEPROM",       "Write osc. cal. byte", "Program fuses",
    "Verify fuses",   "Read fuses",      "Program lock bits", "Verify lock bits",     "Read lock bits",
};

std::tm CurrentLocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return local;
}

std::string FormatRunDate(const std::tm& time) {
  return FormatText("Date: %s, %s %02d, %d  Time(hh:mm:ss): %02d:%02d:%02d\r\n", NameAt(kWeekdays, time.tm_wday),
                    NameAt(kMonths, time.tm_mon), time.tm_mday, time.tm_year + 1900, time.tm_hour, time.tm_min,
                    time.tm_sec);
}

void AutoPage::BrowseLogFile() {
  const FileDialogOptions options{"txt", "Text Files (*.txt)|*.txt|All Files (*.*)|*.*|", true};
  std::string path = screen_.SaveFileDialog(options);
  if (!path.empty()) logPath_ = std::move(path);
}

void AutoPage::OnLogToFile() { view_.SetLogFileControlsEnabled(view_.LogToFileChecked()); }

void AutoPage::StartSequence() {
  if (running_) return;
  const RunFlag run(running_);
  const DeviceOperationScope busy(screen_);
  std::ofstream logFile;
  if (view_.LogToFileChecked()) {
    if (logPath_.empty()) BrowseLogFile();
    if (logPath_.empty()) {
      screen_.ShowMessage("请选择要保存的日志文件名!!!");
      return;
    }
    const auto mode = std::ios::binary | (view_.OverwriteChecked() ? std::ios::trunc : std::ios::app);
    logFile.open(Utf8Path(logPath_), mode);
    if (!logFile.is_open()) {
      screen_.ShowMessage("目标路径不合法，请重新确定文件!");
      return;
    }
    logFile << FormatRunDate(now_());
  }
  for (int item = 0; item < kAutoItemCount; ++item) {
    if (!view_.IsItemChecked(item)) continue;  // read when the loop gets there
    RunItem(item);
    if (logFile.is_open()) WriteLogLines(logFile, screen_.Log());
  }
  if (!logFile.is_open()) return;
  logFile.close();
  if (logFile.fail()) screen_.ShowMessage("日志文件写入失败, 日志可能不完整!");
}

void AutoPage::CheckSignature() {
  MessageLog& log = screen_.Log();
  if (EnterProgrammingMode() != 0) {
    log.AppendMessage("Enter Programing mode... Fail!");
    return;
  }
  log.ClearMessages();
  log.AppendMessage("Enter programming mode... OK!");
  ReadSignatureLogged(log);
  LeaveProgrammingModeLogged(log);
}

void AutoPage::RunItem(int item) {
  const BatchOperations& op = operations_;
  switch (item) {
    case kAutoEraseDevice:
      return Call(op.eraseDevice);
    case kAutoCheckSignature:
      return CheckSignature();
    case kAutoProgramFlash:
      return Call(op.programFlash);
    case kAutoVerifyFlash:
      return Call(op.verifyFlash);
    case kAutoReadFlash:
      return Call(op.readFlash);
    case kAutoProgramEeprom:
      return Call(op.programEeprom);
    case kAutoVerifyEeprom:
      return Call(op.verifyEeprom);
    case kAutoReadEeprom:
      return Call(op.readEeprom);
    case kAutoProgramFuses:
      return Call(op.programFuses, view_.FuseWarningsChecked());
    case kAutoVerifyFuses:
      return Call(op.verifyFuses);
    case kAutoReadFuses:
      return Call(op.readFuses);
    case kAutoProgramLockBits:
      return Call(op.programLockBits, view_.FuseWarningsChecked());
    case kAutoVerifyLockBits:
      return Call(op.verifyLockBits);
    case kAutoReadLockBits:
      return Call(op.readLockBits);
    default:
      return;  // "Write osc. cal. byte": nothing to run
  }
}

}  // namespace mkii
