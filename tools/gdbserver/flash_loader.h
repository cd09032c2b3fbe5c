// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// gdb's `load` into flash: vFlashErase names the blocks, vFlashWrite brings the data and
// vFlashDone ends it. Nothing reaches the chip before vFlashDone, so a load that goes wrong
// on the way (a block beyond the flash, data outside the erased blocks) leaves the chip as
// it was. At the end the chip is erased (the emulator erases only whole chips), every page
// the image touches is written once, and the flash is read back and compared. gdb erases
// only flash, and writes a program's EEPROM section before its flash: the EEPROM is kept
// across the chip erase.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>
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

 private:
  void StartOver();
  std::string Fail(std::string why);
  bool Erased(uint64_t address, uint64_t length) const;
  std::string Verify(const MemoryChain& pages);
  std::string EraseKeepingEeprom(const std::set<uint32_t>& written);

  Target& target_;
  std::vector<std::pair<uint64_t, uint64_t>> erased_;  // start, end
  MemoryChain data_;
  bool writing_ = false;
  bool failed_ = false;
};

}  // namespace mkii::gdb
