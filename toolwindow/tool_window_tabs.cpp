// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/tool_window_tabs.h"

#include <cstdint>
#include <cstdio>

#include "commands/parameters.h"
#include "toolwindow/fuses_page.h"
#include "toolwindow/general_page.h"
#include "toolwindow/lock_bits_page.h"

namespace mkii {

BatchOperations PageBatchOperations(GeneralPage& general, FusesPage& fuses, LockBitsPage& lockBits) {
  BatchOperations operations;
  operations.eraseDevice = [&general] { general.EraseDevice(); };
  operations.programFlash = [&general] { general.ProgramFlash(); };
  operations.verifyFlash = [&general] { general.VerifyFlash(); };
  operations.readFlash = [&general] { general.ReadFlash(); };
  operations.programEeprom = [&general] { general.ProgramEEPROM(); };
  operations.verifyEeprom = [&general] { general.VerifyEEPROM(); };
  operations.readEeprom = [&general] { general.ReadEEPROM(); };
  operations.programFuses = [&fuses](bool lockoutWarning) { fuses.ProgramFuses(lockoutWarning); };
  operations.verifyFuses = [&fuses] { fuses.VerifyFuses(); };
  operations.readFuses = [&fuses] { fuses.ReadFuses(); };
  operations.programLockBits = [&lockBits](bool lockoutWarning) { lockBits.ProgramLockBits(lockoutWarning); };
  operations.verifyLockBits = [&lockBits] { lockBits.VerifyLockBits(); };
  operations.readLockBits = [&lockBits] { lockBits.ReadLockBits(); };
  return operations;
}

void IdentifyDevice(MessageLog& log) {
  std::array<uint8_t, 4> value{};
  uint32_t length = 0;
  if (GetParameter(kParamJtagId, value, &length) != 0) {
    log.AppendMessage("Get Jtag ID Fail!");
    log.AppendMessage("Cann't identify the Device.");
    return;
  }
  const uint32_t id = static_cast<uint32_t>(value[0]) | static_cast<uint32_t>(value[1]) << 8 |
                      static_cast<uint32_t>(value[2]) << 16 | static_cast<uint32_t>(value[3]) << 24;
  char line[32];
  std::snprintf(line, sizeof line, "Get Jtag ID: 0x%04X\r\n", static_cast<unsigned>(id));
  log.AppendMessage(line);
  log.AppendMessage("Identify the Device Succeed.");
}

void OnTabSelChange(int selected, ToolWindowPages& pages, MessageLog& log) {
  for (int tab = 0; tab < kToolTabCount; ++tab) pages.HidePage(static_cast<ToolTab>(tab));
  log.ClearMessages();
  switch (selected) {
    case static_cast<int>(ToolTab::General):
      pages.ShowPage(ToolTab::General);
      log.AppendMessage("General operations...");
      break;
    case static_cast<int>(ToolTab::Fuses):
      pages.RefreshFuses();
      break;
    case static_cast<int>(ToolTab::LockBits):
      pages.RefreshLockBits();
      break;
    case static_cast<int>(ToolTab::Advanced):
      pages.RefreshAdvanced();
      break;
    case static_cast<int>(ToolTab::Auto):
      pages.ShowPage(ToolTab::Auto);
      break;
    default:  // no tab selected: no page
      break;
  }
}

}  // namespace mkii
