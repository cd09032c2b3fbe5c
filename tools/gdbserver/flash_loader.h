// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// gdb's `load` into flash: vFlashErase names the blocks, vFlashWrite brings the data and
// vFlashDone ends it. Nothing reaches the chip before vFlashDone, so a load that goes wrong
// on the way (a block beyond the flash, data outside the erased blocks, a malformed write)
// leaves the chip as it was, and the loader never holds more than the erased pages. At the
// end the chip is erased (the emulator erases only whole chips), so what lies outside the
// erased blocks (a boot loader, say), the EEPROM (gdb erases only flash, and writes a
// program's EEPROM section before its flash) and the lock byte are kept and written back.
// Every page is written once, and the flash is read back from the chip and compared. Over
// debugWIRE, which has no chip erase, only the erased pages whose bytes change are written.
// A load that fails once the chip has changed says what the chip now holds: erased or not,
// the pages written, the flash kept from outside the blocks, the EEPROM and the lock byte
// restored or lost.

#include <cstdint>
#include <map>
#include <optional>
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
  // How a load that went past the chip erase left the chip, for its message.
  struct Aftermath {
    std::set<uint32_t> pages;      // the pages it writes
    std::set<uint32_t> loaded;     // of them, those inside the load's blocks
    std::set<uint32_t> differing;  // of them, those the chip does not hold as wanted
    bool readBack = false;         // differing is known
    bool erased = false;           // the chip was erased first (JTAG)
    std::string eeprom;            // what became of the EEPROM (empty: nothing to say)
    std::string lock;              // what became of the lock byte (empty: nothing to say)
  };

  void StartOver();
  uint32_t PageSize() const { return target_.Part().flashPageSize; }
  std::string ReadKept(Pages& kept, const std::set<uint32_t>& erased);
  std::string EraseAndWrite(Pages& pages, const std::set<uint32_t>& erased);
  std::optional<std::size_t> WriteEepromBack(std::span<const uint8_t> eeprom);
  std::string EepromHoldings(std::span<const uint8_t> wanted);
  std::string WriteChangedPages(const Pages& data, const std::set<uint32_t>& erased);
  // Writes the chain and reads it back from the chip; the failure, if any, and the pages
  // that differ in after.
  std::string WriteAndReadBack(const MemoryChain& chain, Aftermath& after);
  std::string Ranges(const std::set<uint32_t>& pages) const;
  std::string FlashHoldings(const Aftermath& after) const;
  std::string Holdings(const Aftermath& after) const;

  Target& target_;
  std::set<uint32_t> erased_;  // page numbers
  Pages data_;
  bool writing_ = false;
  bool failed_ = false;
};

}  // namespace mkii::gdb
