// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// gdb's `load` into flash: vFlashErase names the blocks, vFlashWrite brings the data and
// vFlashDone ends it. Nothing reaches the chip before vFlashDone, so a load that goes wrong
// on the way (a block beyond the flash, data outside the erased blocks, a malformed write)
// leaves the chip as it was, and the loader never holds more than the erased pages. At the
// end the chip is erased (the emulator erases only whole chips), so what lies outside the
// erased blocks (a boot loader, say), the EEPROM (gdb erases only flash, and writes a
// program's EEPROM section before its flash) and the lock byte are kept and written back.
// Every page is written once, and the flash is read back and compared. Over debugWIRE,
// which has no chip erase, only the erased pages whose bytes change are written.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "programming/hex_file.h"
#include "tools/gdbserver/target.h"

namespace mkii::gdb {

class FlashLoader {
 public:
  explicit FlashLoader(Target& target) : target_(target) {}

  // Each returns an empty text on success, else why it failed (the load is then dropped).
  std::string Erase(uint64_t address, uint64_t length);
  std::string Write(uint64_t address, std::span<const uint8_t> bytes);
  std::string Done();
  // Drops the load: its vFlashDone fails and the chip stays as it was.
  std::string Fail(std::string why);

 private:
  using Pages = std::map<uint32_t, std::vector<uint8_t>>;  // page number: its bytes

  void StartOver();
  uint32_t PageSize() const { return target_.Part().flashPageSize; }
  std::string ReadKept(Pages& kept);
  std::string Verify(const MemoryChain& pages);
  std::string EraseKeepingEeprom(const std::set<uint32_t>& written, const std::set<uint32_t>& erased);
  std::string WriteChangedPages(const Pages& data, const std::set<uint32_t>& erased);

  Target& target_;
  std::set<uint32_t> erased_;  // page numbers
  Pages data_;
  bool writing_ = false;
  bool failed_ = false;
};

}  // namespace mkii::gdb
