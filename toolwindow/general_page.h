// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The General page's operations: erase the device; program, verify and read flash and
// EEPROM with Intel HEX files; remember the last file of each. Every step is a line in the
// message log; input mistakes are message boxes shown before the log is touched. The
// transfers run on the programming worker while the page keeps the window alive.

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "commands/agent_status.h"
#include "mkii/debug_agent.h"
#include "programming/programming_worker.h"
#include "toolwindow/screen.h"

namespace mkii {

// The page's controls, as the operations see them.
class GeneralPageView {
 public:
  virtual ~GeneralPageView() = default;
  virtual void ShowDeviceName(std::string_view name) = 0;
  virtual std::string FlashFileText() const = 0;
  virtual std::string EepromFileText() const = 0;
  // Setting a field's text counts as a change of it: the view runs the page's change handler.
  virtual void SetFlashFileText(std::string_view path) = 0;
  virtual void SetEepromFileText(std::string_view path) = 0;
};

// The device name keeps at most this many bytes.
inline constexpr std::size_t kMaxDeviceNameLength = 1023;

class GeneralPage {
 public:
  GeneralPage(Screen& screen, FileSettings& settings, GeneralPageView& view)
      : screen_(screen), settings_(settings), view_(view) {}

  // Before OnInitDialog; a longer name is cut at kMaxDeviceNameLength bytes (never inside a
  // UTF-8 character).
  void SetDeviceName(std::string_view name);
  const std::string& DeviceName() const { return deviceName_; }
  // Shows the device name and the remembered files.
  void OnInitDialog();

  // Each returns when it has ended, its lines in the log.
  void EraseDevice();
  void ProgramFlash();
  void VerifyFlash();
  void ReadFlash();
  void ProgramEEPROM();
  void VerifyEEPROM();
  void ReadEEPROM();

  void BrowseFlashFile();
  void BrowseEEPROMFile();
  // The fields' change handlers: remember the path (and for flash forget the cached pages,
  // which may belong to another image).
  void OnFlashFileChange();
  void OnEEPROMFileChange();

  // Runs one job on the programming worker and waits for it in 100 ms steps, animating the
  // log's last line (progressText and 0 to highestDotCount dots) and processing the
  // window's events between steps. Returns the job's result.
  AgentStatus WaitForWorker(JobKind kind, std::ostream* file, MemoryRequest* chain, std::string_view progressText,
                            int highestDotCount);

  struct ImageOperation;
  struct DumpOperation;

 private:
  void RunImageOperation(const ImageOperation& operation);
  void RunDumpOperation(const DumpOperation& operation);
  std::string FieldText(bool flash) const;
  void Browse(bool flash);
  void LeaveProgrammingModeWithLines();

  Screen& screen_;
  FileSettings& settings_;
  GeneralPageView& view_;
  std::string deviceName_;
};

}  // namespace mkii
