// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The Auto page: "Start" runs every checked operation of a fixed list, in list order, with
// the settings the other pages hold at that moment. With "Log to file" the message log of
// each operation is written to a text file (CR LF line ends) under a date line.

#include <array>
#include <ctime>
#include <functional>
#include <string>

#include "toolwindow/screen.h"

namespace mkii {

// The list's items; the operation is chosen by index, never by text.
enum AutoItem : int {
  kAutoEraseDevice,
  kAutoCheckSignature,
  kAutoProgramFlash,
  kAutoVerifyFlash,
  kAutoReadFlash,
  kAutoProgramEeprom,
  kAutoVerifyEeprom,
  kAutoReadEeprom,
  kAutoWriteOscCalByte,  // runs nothing
  kAutoProgramFuses,
  kAutoVerifyFuses,
  kAutoReadFuses,
  kAutoProgramLockBits,
  kAutoVerifyLockBits,
  kAutoReadLockBits,
  kAutoItemCount
};

extern const std::array<const char*, kAutoItemCount> AutoOperationTexts;

// The other pages' operations that a run calls. The two program operations get the
// "Enable fuses Warnings" box: checked, they ask before locking the device out.
struct BatchOperations {
  std::function<void()> eraseDevice;
  std::function<void()> programFlash;
  std::function<void()> verifyFlash;
  std::function<void()> readFlash;
  std::function<void()> programEeprom;
  std::function<void()> verifyEeprom;
  std::function<void()> readEeprom;
  std::function<void(bool lockoutWarning)> programFuses;
  std::function<void()> verifyFuses;
  std::function<void()> readFuses;
  std::function<void(bool lockoutWarning)> programLockBits;
  std::function<void()> verifyLockBits;
  std::function<void()> readLockBits;
};

class AutoPageView {
 public:
  virtual ~AutoPageView() = default;
  virtual bool IsItemChecked(int item) const = 0;
  virtual bool FuseWarningsChecked() const = 0;
  virtual bool LogToFileChecked() const = 0;
  virtual bool OverwriteChecked() const = 0;  // else "Append"
  // "Browse", "OverWrite" and "Append".
  virtual void SetLogFileControlsEnabled(bool enabled) = 0;
};

using LocalTimeSource = std::function<std::tm()>;
std::tm CurrentLocalTime();

// "Date: Tuesday, December 22, 2026  Time(hh:mm:ss): 19:47:21\r\n", in English whatever
// the locale.
std::string FormatRunDate(const std::tm& time);

class AutoPage {
 public:
  AutoPage(Screen& screen, AutoPageView& view, BatchOperations operations, LocalTimeSource now = CurrentLocalTime)
      : screen_(screen), view_(view), operations_(std::move(operations)), now_(std::move(now)) {}

  // A second Start while a run waits for a worker is refused.
  void StartSequence();
  void BrowseLogFile();
  void OnLogToFile();

  const std::string& LogPath() const { return logPath_; }
  bool Running() const { return running_; }

 private:
  void RunItem(int item);
  void CheckSignature();

  Screen& screen_;
  AutoPageView& view_;
  BatchOperations operations_;
  LocalTimeSource now_;
  std::string logPath_;
  bool running_ = false;
};

}  // namespace mkii
