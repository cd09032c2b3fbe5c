// SPDX-License-Identifier: GPL-3.0-or-later
// mkii parts: every part of the part table, as the --device option and MKII_SIM_DEVICE take it.

#include "devices/device_profiles.h"
#include "programming/text.h"
#include "tools/mkii/operations.h"

namespace mkii::cli {
namespace {

std::string Size(uint32_t bytes) { return bytes % 1024 == 0 ? Format("%u KiB", bytes / 1024) : Format("%u B", bytes); }

Json PartJson(const DeviceProfile& part) {
  return Json::Object()
      .Set("name", part.name)
      .Set("id", part.shortId)
      .Set("signature", HexBytes(part.signature))
      .Set("flash_bytes", part.flashSize)
      .Set("flash_page_bytes", part.flashPageSize)
      .Set("eeprom_bytes", part.eepromSize)
      .Set("sram_bytes", part.sramSize)
      .Set("fuse_bytes", part.FuseCount())
      .Set("interfaces", InterfaceNames(part));
}

}  // namespace

void ListParts(Output& output) {
  output.Line(Format("%-15s %-10s %-9s %-9s %-12s %-9s %-9s %s", "PART", "ID", "SIGNATURE", "FLASH", "PAGE", "EEPROM",
                     "SRAM", "INTERFACES"));
  Json parts = Json::Array();
  for (const DeviceProfile& part : AllDeviceProfiles()) {
    const std::string page = Format("%u x %u B", part.FlashPageCount(), part.flashPageSize);
    output.Line(Format("%-15s %-10s %-9s %-9s %-12s %-9s %-9s %s", std::string(part.name).c_str(),
                       std::string(part.shortId).c_str(), HexBytes(part.signature).c_str(),
                       Size(part.flashSize).c_str(), page.c_str(), Size(part.eepromSize).c_str(),
                       Size(part.sramSize).c_str(), InterfaceNames(part).c_str()));
    parts.Push(PartJson(part));
  }
  output.Run().Set("parts", std::move(parts));
}

}  // namespace mkii::cli
