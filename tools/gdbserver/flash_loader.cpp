// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/gdbserver/flash_loader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

#include "tools/gdbserver/say.h"

namespace mkii::gdb {
namespace {

constexpr uint8_t kErased = 0xFF;
constexpr uint32_t kReadChunkPages = 16;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

bool Blank(std::span<const uint8_t> bytes) {
  return std::ranges::all_of(bytes, [](uint8_t byte) { return byte == kErased; });
}

}  // namespace

void FlashLoader::StartOver() {
  failed_ = false;
  writing_ = false;
  erased_.clear();
  data_.clear();
}

std::string FlashLoader::Fail(std::string why) {
  StartOver();
  failed_ = true;
  return why;
}

std::string FlashLoader::Erase(uint64_t address, uint64_t length) {
  if (failed_ || writing_) StartOver();  // gdb gave up on the last load: this is a new one
  const std::optional<Location> where = Locate(target_.Part(), address, length);
  if (!where || where->space != Space::Flash) {
    return Fail("the block " + Hex(address) + "+" + Hex(length) + " lies beyond the flash of " +
                std::string(target_.Part().name) + " (" + Hex(target_.Part().flashSize) + " bytes)");
  }
  // What is not erased is kept: a block must be whole pages, as the memory map tells gdb.
  if (address % PageSize() != 0 || length % PageSize() != 0) {
    return Fail("the block " + Hex(address) + "+" + Hex(length) + " is not whole flash pages of " + Hex(PageSize()));
  }
  for (uint64_t page = address / PageSize(); page < (address + length) / PageSize(); ++page) {
    erased_.insert(static_cast<uint32_t>(page));
  }
  return {};
}

std::string FlashLoader::Write(uint64_t address, std::span<const uint8_t> bytes) {
  if (failed_) return "the load has already failed";
  const std::optional<Location> where = Locate(target_.Part(), address, bytes.size());
  const auto outside = [&] {
    return Fail("the data at " + Hex(address) + "+" + Hex(bytes.size()) + " lies outside the erased flash");
  };
  if (!where || where->space != Space::Flash) return outside();
  if (bytes.empty()) return {};
  const uint32_t first = where->offset / PageSize();
  const uint32_t last = static_cast<uint32_t>((where->offset + bytes.size() - 1) / PageSize());
  for (uint32_t page = first; page <= last; ++page) {
    if (!erased_.contains(page)) return outside();
  }
  writing_ = true;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const uint32_t offset = where->offset + static_cast<uint32_t>(i);
    std::vector<uint8_t>& page = data_[offset / PageSize()];
    if (page.empty()) page.assign(PageSize(), kErased);
    page[offset % PageSize()] = bytes[i];
  }
  return {};
}

std::string FlashLoader::Done() {
  if (failed_) {
    StartOver();
    return "the load failed; the chip was left as it was";
  }
  if (erased_.empty()) return {};
  Pages pages = std::move(data_);
  const std::set<uint32_t> erased = std::move(erased_);
  StartOver();
  return target_.Way().chipErase ? EraseAndWrite(pages, erased) : WriteChangedPages(pages, erased);
}

// The flash outside the erased blocks, page by page where it holds anything.
std::string FlashLoader::ReadKept(Pages& kept, const std::set<uint32_t>& erased) {
  const uint32_t pageCount = target_.Part().flashSize / PageSize();
  std::vector<uint8_t> chunk;
  for (uint32_t page = 0; page < pageCount;) {
    if (erased.contains(page)) {
      ++page;
      continue;
    }
    uint32_t end = page;
    while (end < pageCount && end - page < kReadChunkPages && !erased.contains(end)) ++end;
    chunk.assign((end - page) * PageSize(), 0);
    if (target_.ReadMemory(page * PageSize(), chunk) != 0) {
      return "reading the flash outside the erased blocks to keep it failed at " + Hex(page * PageSize()) +
             "; nothing was erased";
    }
    for (uint32_t number = page; number < end; ++number) {
      const auto bytes = std::span(chunk).subspan((number - page) * PageSize(), PageSize());
      if (!Blank(bytes)) kept[number].assign(bytes.begin(), bytes.end());
    }
    page = end;
  }
  return {};
}

std::string FlashLoader::EraseAndWrite(Pages& pages, const std::set<uint32_t>& erased) {
  if (std::string problem = ReadKept(pages, erased); !problem.empty()) return problem;
  const bool eesave = target_.EraseKeepsEeprom();
  std::vector<uint8_t> eeprom(eesave ? 0 : target_.Part().eepromSize);
  if (target_.ReadMemory(kEepromBase, eeprom) != 0) return "reading the EEPROM to keep it failed; nothing was erased";
  Aftermath after;
  MemoryChain chain;
  for (const auto& [number, bytes] : pages) {
    if (Blank(bytes)) continue;  // the erase leaves it so
    chain.Append(kMemoryFlash, number * PageSize(), bytes);
    after.pages.insert(number);
    if (erased.contains(number)) after.loaded.insert(number);
  }
  const uint8_t lock = target_.Config() ? target_.Config()->lock : kErased;
  if (target_.EraseChip() != 0) {
    return "the chip erase failed: the chip may have been erased (the flash, the EEPROM unless EESAVE is "
           "programmed, the lock bits); load again";
  }
  after.erased = true;
  std::string problem;
  if (eesave) {
    after.eeprom = "the EEPROM kept (EESAVE)";
  } else if (const std::optional<std::size_t> failedAt = WriteEepromBack(eeprom)) {
    problem = "writing the EEPROM back failed at " + Hex(*failedAt);
    after.eeprom = EepromHoldings(eeprom);
  } else if (!Blank(eeprom)) {
    after.eeprom = "the EEPROM restored";
  }
  // The flash goes on even when the EEPROM failed: it holds the boot loader, say.
  const std::string written = WriteAndReadBack(chain, after);
  if (problem.empty()) problem = written;
  // Lock bits that stop programming are set again last, after the flash they protect.
  if (lock != kErased) {
    const std::array<uint8_t, 1> byte{lock};
    if (!problem.empty()) {
      after.lock = "the lock bits cleared (the lock byte was " + Hex(lock) + ")";
    } else if (target_.WriteMemory(kLockBase, byte) != 0) {
      problem = "writing the lock byte " + Hex(lock) + " back: " + target_.TakeProblem();
      after.lock = "the lock bits cleared, or as far as the write went";
    }
  }
  return problem.empty() ? problem : problem + "; the chip now holds: " + Holdings(after);
}

// Erased EEPROM reads 0xFF: only the runs of other bytes need writing back, each of them
// even after one failed. Where the first failed, if one did.
std::optional<std::size_t> FlashLoader::WriteEepromBack(std::span<const uint8_t> eeprom) {
  std::optional<std::size_t> failedAt;
  for (std::size_t start = 0; start < eeprom.size();) {
    if (eeprom[start] == kErased) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < eeprom.size() && eeprom[end] != kErased) ++end;
    if (target_.WriteMemory(kEepromBase + start, eeprom.subspan(start, end - start)) != 0 && !failedAt) {
      failedAt = start;
      target_.Heal();  // a replugged emulator answers again once connected anew
    }
    start = end;
  }
  return failedAt;
}

// After a failed write-back: what the EEPROM holds, read from the chip.
std::string FlashLoader::EepromHoldings(std::span<const uint8_t> wanted) {
  std::vector<uint8_t> read(wanted.size());
  if (target_.ReadMemory(kEepromBase, read) != 0) {
    return "the EEPROM erased, then restored in part or whole (it could not be read back)";
  }
  const auto [first, found] = std::ranges::mismatch(wanted, read);
  if (first == wanted.end()) return "the EEPROM restored";
  // Reverse iterators rather than views: clang 14 (the fuzz build) cannot use libstdc++ 12's.
  const auto last = std::mismatch(wanted.rbegin(), wanted.rend(), read.rbegin(), read.rend()).first;
  return "the EEPROM erased and not restored at " + Hex(static_cast<uint64_t>(first - wanted.begin())) + "-" +
         Hex(static_cast<uint64_t>(wanted.rend() - last - 1)) + " (its bytes elsewhere restored)";
}

// debugWIRE has no chip erase: the emulator erases and writes page by page, so only the
// erased pages whose bytes change are written, which spares both the flash and the time.
std::string FlashLoader::WriteChangedPages(const Pages& data, const std::set<uint32_t>& erased) {
  MemoryChain chain;
  Aftermath after;
  std::vector<uint8_t> current(PageSize());
  const std::vector<uint8_t> blank(PageSize(), kErased);
  for (const uint32_t page : erased) {
    const auto found = data.find(page);
    const std::vector<uint8_t>& wanted = found != data.end() ? found->second : blank;
    if (target_.ReadMemory(page * PageSize(), current) != 0) {
      return "reading the flash page at " + Hex(page * PageSize()) + " failed; nothing was written";
    }
    if (current == wanted) continue;
    chain.Append(kMemoryFlash, page * PageSize(), wanted);
    after.pages.insert(page);
    after.loaded.insert(page);
  }
  const std::string problem = WriteAndReadBack(chain, after);
  if (!problem.empty()) return problem + "; the chip now holds: " + Holdings(after);
  Say("load: " + std::to_string(chain.Size()) + " of " + std::to_string(erased.size()) +
      " flash pages changed and were written");
  return {};
}

std::string FlashLoader::WriteAndReadBack(const MemoryChain& chain, Aftermath& after) {
  const AgentStatus programmed = target_.Program(chain);
  // An emulator that was unplugged and plugged back in answers again once connected anew.
  if (programmed != 0) target_.Heal();
  MemoryChain reads;
  for (const MemoryRequest* page = chain.First(); page != nullptr; page = page->next) {
    reads.Append(kMemoryFlash, page->address, page->length);
  }
  after.readBack = target_.ReadFlashFromChip(reads) == 0;
  for (const MemoryRequest *page = chain.First(), *read = reads.First(); after.readBack && page != nullptr;
       page = page->next, read = read->next) {
    if (!std::equal(page->buffer, page->buffer + page->length, read->buffer)) {
      after.differing.insert(page->address / PageSize());
    }
  }
  const std::string failedWrite = "writing the flash failed with status " + std::to_string(programmed);
  if (!after.readBack) return programmed != 0 ? failedWrite : "reading the flash back failed";
  if (programmed != 0) return failedWrite;
  if (!after.differing.empty()) {
    return "the page at " + Hex(*after.differing.begin() * PageSize()) + " reads back differently: programming failed";
  }
  return {};
}

// "0x0-0x1ff, 0x1ff00-0x1ffff": the pages' bytes, runs of pages as one.
std::string FlashLoader::Ranges(const std::set<uint32_t>& pages) const {
  std::string text;
  for (auto page = pages.begin(); page != pages.end();) {
    auto last = page;
    while (std::next(last) != pages.end() && *std::next(last) == *last + 1) ++last;
    text += (text.empty() ? "" : ", ") + Hex(*page * PageSize()) + "-" + Hex((*last + 1) * PageSize() - 1);
    page = std::next(last);
  }
  return text;
}

std::string FlashLoader::FlashHoldings(const Aftermath& after) const {
  const std::string erased = after.erased ? "the flash erased, then " : "";
  if (!after.readBack) {
    return erased + (after.erased ? "" : "the flash ") +
           "written in part or whole (it could not be read back to say which pages)";
  }
  const auto split = [&](const std::set<uint32_t>& pages, std::set<uint32_t>& held, std::set<uint32_t>& lacking) {
    for (uint32_t page : pages) (after.differing.contains(page) ? lacking : held).insert(page);
  };
  std::set<uint32_t> kept;
  std::ranges::set_difference(after.pages, after.loaded, std::inserter(kept, kept.end()));
  std::set<uint32_t> loadedHeld, loadedLacking, keptHeld, keptLacking;
  split(after.loaded, loadedHeld, loadedLacking);
  split(kept, keptHeld, keptLacking);
  std::string text =
      erased + "the program " +
      (loadedLacking.empty() ? "written whole"
       : loadedHeld.empty()  ? "not written"
                             : "written at " + Ranges(loadedHeld) + " but not at " + Ranges(loadedLacking));
  if (kept.empty()) return text;
  text += "; the flash kept from outside the loaded blocks (a boot loader, say) ";
  if (keptLacking.empty()) return text + "restored at " + Ranges(keptHeld);
  return text + "lost at " + Ranges(keptLacking) + (keptHeld.empty() ? "" : ", restored at " + Ranges(keptHeld));
}

std::string FlashLoader::Holdings(const Aftermath& after) const {
  std::string text = FlashHoldings(after);
  for (const std::string* part : {&after.eeprom, &after.lock}) {
    if (!part->empty()) text += "; " + *part;
  }
  return text;
}

}  // namespace mkii::gdb
