// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/general_page.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "commands/memory.h"
#include "commands/programming_mode.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "programming/hex_file.h"

namespace mkii {

// A program or verify operation: an image file in, a job on the worker.
struct GeneralPage::ImageOperation {
  bool flash = true;  // the flash field and memory, else the EEPROM ones
  JobKind kind = JobKind::ProgramFlash;
  bool verify = false;
  bool erasesChip = false;
  std::string_view chooseFileFirst;  // the message box for an empty field
  std::string_view startLine;
  std::string_view progressText;
  std::string_view okLine;
  std::string_view failedLine;
};

// A read operation: the target's memory out into a new file.
struct GeneralPage::DumpOperation {
  JobKind kind = JobKind::ReadFlash;
  FileDialogOptions dialog;
  std::string_view startLine;
  std::string_view okLine;
  std::string_view failedLine;
};

namespace {

constexpr int kImageHighestDotCount = 16;
constexpr int kDumpHighestDotCount = 15;

constexpr std::string_view kMissingInputFile = "目标文件不存在，请重新选择文件!";
constexpr std::string_view kNoOutputPath = "请输入要保存读取数据的文件名!";
constexpr std::string_view kInvalidOutputPath = "目标路径不合法，请重新确定文件!";

constexpr std::string_view kFlashFilter = "Intel Hex File (*.hex)|*.hex|All Files (*.*)|*.*|";
constexpr FileDialogOptions kFlashOpenDialog{"hex", kFlashFilter, false};
constexpr FileDialogOptions kEepromOpenDialog{
    "eep", "EEPROM File(*.eep)|*.eep|Intel Hex File (*.hex)|*.hex|All Files (*.*)|*.*|", false};

constexpr GeneralPage::ImageOperation kProgramFlash{.flash = true,
                                                    .kind = JobKind::ProgramFlash,
                                                    .erasesChip = true,
                                                    .chooseFileFirst = "请先选择需要编程的HEX文件!",
                                                    .startLine = "Programming flash...",
                                                    .progressText = "Programming flash...",
                                                    .okLine = "Programming flash... OK!",
                                                    .failedLine = "Programming flash... Failed!"};
constexpr GeneralPage::ImageOperation kVerifyFlash{.flash = true,
                                                   .kind = JobKind::VerifyFlash,
                                                   .verify = true,
                                                   .chooseFileFirst = "请先选择需要校验的HEX文件!",
                                                   .startLine = "Reading FLASH...",
                                                   .progressText = "Verify flash...",
                                                   .okLine = "Verify flash... OK!",
                                                   .failedLine = "Verify flash... Failed!"};
constexpr GeneralPage::ImageOperation kProgramEeprom{.flash = false,
                                                     .kind = JobKind::ProgramEeprom,
                                                     .chooseFileFirst = "请先选择需要编程的eep文件!",
                                                     .startLine = "Programming EEPROM...",
                                                     .progressText = "Programming EEPROM...",
                                                     .okLine = "Programming EEPROM... OK!",
                                                     .failedLine = "Programming EEPROM... Failed!"};
constexpr GeneralPage::ImageOperation kVerifyEeprom{.flash = false,
                                                    .kind = JobKind::VerifyEeprom,
                                                    .verify = true,
                                                    .chooseFileFirst = "请先选择需要校验的eep文件!",
                                                    .startLine = "Reading EEPROM...",
                                                    .progressText = "Verify EEPROM...",
                                                    .okLine = "Verify EEPROM... OK!",
                                                    .failedLine = "Verify EEPROM... Failed!"};

// The progress text of a read is its start line.
constexpr GeneralPage::DumpOperation kReadFlash{.kind = JobKind::ReadFlash,
                                                .dialog = {"hex", kFlashFilter, true},
                                                .startLine = "Dumping flash...",
                                                .okLine = "Dumping flash... OK!",
                                                .failedLine = "Dumping flash... Failed!"};
constexpr GeneralPage::DumpOperation kReadEeprom{
    .kind = JobKind::ReadEeprom,
    .dialog = {"eep", "EEPROM File (*.eep)|*.eep|Intel Hex File (*.hex)|*.hex|All Files (*.*)|*.*|", true},
    .startLine = "Dumping EEPROM...",
    .okLine = "Dumping EEPROM... OK!",
    .failedLine = "Dumping EEPROM... Failed!"};

// The lines of a verify operation's input file step.
struct InputFileLines {
  std::string_view reading;
  std::string_view ok;
  std::string_view failed;
};
constexpr InputFileLines kFlashInputLines{"Reading FLASH input file...", "Reading FLASH input file.. OK!",
                                          "Reading FLASH input file... Failed!"};
constexpr InputFileLines kEepromInputLines{"Reading EEPROM input file...", "Reading EEPROM input file.. OK!",
                                           "Reading EEPROM input file... Failed!"};

constexpr std::string_view kEnteringLine = "Enter programming mode...";
constexpr std::string_view kEnteredLine = "Enter programming mode... OK!";
constexpr std::string_view kEnterFailedLine = "Enter programming mode... Failed!";

std::string_view LeavingResultLine(bool succeeded) {
  return succeeded ? "Leaving programming mode... OK!" : "Leaving programming mode... Failed!";
}

std::filesystem::path Utf8Path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

bool IsDumpJob(JobKind kind) { return kind == JobKind::ReadFlash || kind == JobKind::ReadEeprom; }

}  // namespace

void GeneralPage::SetDeviceName(std::string_view name) {
  std::size_t length = std::min(name.size(), kMaxDeviceNameLength);
  if (length < name.size()) {
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  deviceName_.assign(name.substr(0, length));
}

void GeneralPage::OnInitDialog() {
  view_.ShowDeviceName(deviceName_);
  if (const std::string flash = settings_.FlashFile(); !flash.empty()) view_.SetFlashFileText(flash);
  if (const std::string eeprom = settings_.EepromFile(); !eeprom.empty()) view_.SetEepromFileText(eeprom);
}

void GeneralPage::EraseDevice() {
  DeviceOperationScope busy(screen_);
  MessageLog& log = screen_.Log();
  log.ClearMessages();
  if (EnterProgrammingMode() != kStatusOk) {
    log.AppendMessage(kEnterFailedLine);
    return;
  }
  log.AppendMessage(kEnteredLine);
  log.AppendMessage(EraseChip() == kStatusOk ? "Erasing chip... OK!" : "Erasing chip... Failed!");
  // Cached pages would otherwise still show the erased image to the debugger.
  InvalidateFlashPageCache();
  log.AppendMessage(LeavingResultLine(LeaveProgrammingMode() == kStatusOk));
}

void GeneralPage::ProgramFlash() { RunImageOperation(kProgramFlash); }
void GeneralPage::VerifyFlash() { RunImageOperation(kVerifyFlash); }
void GeneralPage::ReadFlash() { RunDumpOperation(kReadFlash); }
void GeneralPage::ProgramEEPROM() { RunImageOperation(kProgramEeprom); }
void GeneralPage::VerifyEEPROM() { RunImageOperation(kVerifyEeprom); }
void GeneralPage::ReadEEPROM() { RunDumpOperation(kReadEeprom); }

void GeneralPage::RunImageOperation(const ImageOperation& operation) {
  DeviceOperationScope busy(screen_);
  std::string path = FieldText(operation.flash);
  if (path.empty()) {
    Browse(operation.flash);
    path = FieldText(operation.flash);
  }
  if (path.empty()) {
    screen_.ShowMessage(operation.chooseFileFirst);
    return;
  }
  // Only proves that the file is there; held until the operation ends.
  const std::ifstream existing(Utf8Path(path), std::ios::binary);
  if (!existing.is_open()) {
    screen_.ShowMessage(kMissingInputFile);
    return;
  }

  MessageLog& log = screen_.Log();
  log.ClearMessages();
  const InputFileLines& input = operation.flash ? kFlashInputLines : kEepromInputLines;
  if (operation.verify) log.AppendMessage(input.reading);
  MemoryChain chain;
  if (!ReadHexFile(chain, operation.flash ? kMemoryFlash : kMemoryEeprom, path, log)) {
    if (operation.verify) {
      // The step line fails; the reader's reason (file, line, what is wrong) stays below it.
      const std::string reason = log.LineCount() > 1 ? log.Line(log.LineCount() - 1) : std::string();
      log.ClearMessages();
      log.AppendMessage(input.failed);
      if (!reason.empty()) log.AppendMessage(reason);
    } else {
      log.AppendMessage("Analyzing the Intel hex format file failed!");
    }
    return;
  }
  if (operation.verify) log.ReplaceLastMessage(input.ok);

  log.AppendMessage(kEnteringLine);
  if (EnterProgrammingMode() != kStatusOk) {
    log.ReplaceLastMessage(kEnterFailedLine);
    return;
  }
  log.ReplaceLastMessage(kEnteredLine);
  if (operation.erasesChip) {
    if (EraseChip() != kStatusOk) {
      log.AppendMessage("Erase Chip... Failed!");
      LeaveProgrammingModeWithLines();
      return;
    }
    log.AppendMessage("Erase Chip... OK!");
  }
  log.AppendMessage(operation.startLine);
  const AgentStatus result =
      WaitForWorker(operation.kind, nullptr, chain.First(), operation.progressText, kImageHighestDotCount);
  log.ReplaceLastMessage(result == kStatusOk ? operation.okLine : operation.failedLine);
  LeaveProgrammingModeWithLines();
}

void GeneralPage::RunDumpOperation(const DumpOperation& operation) {
  DeviceOperationScope busy(screen_);
  const std::string path = screen_.SaveFileDialog(operation.dialog);
  if (path.empty()) {
    screen_.ShowMessage(kNoOutputPath);
    return;
  }
  std::ofstream file(Utf8Path(path), std::ios::binary | std::ios::trunc);
  if (!file.is_open()) {
    screen_.ShowMessage(kInvalidOutputPath);
    return;
  }

  MessageLog& log = screen_.Log();
  log.ClearMessages();
  log.AppendMessage(kEnteringLine);
  if (EnterProgrammingMode() != kStatusOk) {
    log.ReplaceLastMessage(kEnterFailedLine);
    return;
  }
  log.ReplaceLastMessage(kEnteredLine);
  log.AppendMessage(operation.startLine);
  AgentStatus result = WaitForWorker(operation.kind, &file, nullptr, operation.startLine, kDumpHighestDotCount);
  if (result == kStatusOk) {
    file << kHexEndOfFileLine;
    file.close();
    // A file that could not be written whole is no successful read.
    if (file.fail()) result = kStatusFailed;
  }
  log.ReplaceLastMessage(result == kStatusOk ? operation.okLine : operation.failedLine);
  LeaveProgrammingModeWithLines();
}

AgentStatus GeneralPage::WaitForWorker(JobKind kind, std::ostream* file, MemoryRequest* chain,
                                       std::string_view progressText, int highestDotCount) {
  EventHandle done = CreateNamedEvent(IsDumpJob(kind) ? "MKIIDumpFlash" : "MKIIProgramFlash", true);
  done->Reset();
  WorkerJob job{file, chain, kStatusFailed, done, kind};
  const WorkerThread worker = StartWorker(job);
  MessageLog& log = screen_.Log();
  int dots = 0;
  while (done->Wait(kWaitStep) == WaitResult::TimedOut) {
    log.ReplaceLastMessage(std::string(progressText) + std::string(static_cast<std::size_t>(dots), '.'));
    if (++dots > highestDotCount) dots = 0;
    screen_.ProcessEvents();
  }
  return job.result;
}

void GeneralPage::BrowseFlashFile() { Browse(true); }
void GeneralPage::BrowseEEPROMFile() { Browse(false); }

void GeneralPage::Browse(bool flash) {
  const std::string path = screen_.OpenFileDialog(flash ? kFlashOpenDialog : kEepromOpenDialog);
  if (path.empty()) return;
  if (flash) {
    view_.SetFlashFileText(path);
    settings_.SetFlashFile(path);
    InvalidateFlashPageCache();
  } else {
    view_.SetEepromFileText(path);
    settings_.SetEepromFile(path);
  }
}

void GeneralPage::OnFlashFileChange() {
  settings_.SetFlashFile(view_.FlashFileText());
  InvalidateFlashPageCache();
}

void GeneralPage::OnEEPROMFileChange() { settings_.SetEepromFile(view_.EepromFileText()); }

std::string GeneralPage::FieldText(bool flash) const { return flash ? view_.FlashFileText() : view_.EepromFileText(); }

void GeneralPage::LeaveProgrammingModeWithLines() {
  MessageLog& log = screen_.Log();
  log.AppendMessage("Leaving programming mode...");
  log.ReplaceLastMessage(LeavingResultLine(LeaveProgrammingMode() == kStatusOk));
}

}  // namespace mkii
