// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/gdbserver/flash_loader.h"

#include <algorithm>
#include <array>
#include <cstdio>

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
  if (target_.OverDebugWire()) {
    const Pages pages = std::move(data_);
    const std::set<uint32_t> erased = std::move(erased_);
    StartOver();
    return WriteChangedPages(pages, erased);
  }
  Pages pages = std::move(data_);
  if (std::string problem = ReadKept(pages); !problem.empty()) {
    StartOver();
    return problem;
  }
  const std::set<uint32_t> erased = std::move(erased_);
  StartOver();
  MemoryChain chain;
  std::set<uint32_t> written;
  for (const auto& [number, bytes] : pages) {
    if (Blank(bytes)) continue;  // the erase leaves it so
    chain.Append(kMemoryFlash, number * PageSize(), bytes);
    written.insert(number);
  }
  const uint8_t lock = target_.Config() ? target_.Config()->lock : kErased;
  if (std::string problem = EraseKeepingEeprom(written, erased); !problem.empty()) return problem;
  const AgentStatus programmed = target_.Program(chain);
  std::string problem = Verify(chain);
  if (!problem.empty() && programmed != 0)
    problem += " (the write failed with status " + std::to_string(programmed) + ")";
  // Lock bits that stop programming are set again last, after the flash they protect.
  if (problem.empty() && lock != kErased) {
    const std::array<uint8_t, 1> byte{lock};
    if (target_.WriteMemory(kLockBase, byte) != 0) problem = "writing the lock byte back: " + target_.TakeProblem();
  }
  return problem;
}

// The flash outside the erased blocks, page by page where it holds anything.
std::string FlashLoader::ReadKept(Pages& kept) {
  const uint32_t pageCount = target_.Part().flashSize / PageSize();
  std::vector<uint8_t> chunk;
  for (uint32_t page = 0; page < pageCount;) {
    if (erased_.contains(page)) {
      ++page;
      continue;
    }
    uint32_t end = page;
    while (end < pageCount && end - page < kReadChunkPages && !erased_.contains(end)) ++end;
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

std::string FlashLoader::EraseKeepingEeprom(const std::set<uint32_t>& written, const std::set<uint32_t>& erased) {
  std::vector<uint8_t> eeprom(target_.Part().eepromSize);
  if (target_.ReadMemory(kEepromBase, eeprom) != 0) return "reading the EEPROM to keep it failed; nothing was erased";
  // Pages outside the erased blocks read the same after the load: blank ones stay blank,
  // the others are written back.
  std::set<uint32_t> unchanged = written;
  for (uint32_t page = 0; page < target_.Part().flashSize / PageSize(); ++page) {
    if (!erased.contains(page)) unchanged.insert(page);
  }
  if (target_.EraseChip(unchanged) != 0) return "the chip erase failed";
  // Erased EEPROM reads 0xFF: only the runs of other bytes need writing back.
  for (std::size_t start = 0; start < eeprom.size();) {
    if (eeprom[start] == kErased) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < eeprom.size() && eeprom[end] != kErased) ++end;
    const auto run = std::span(eeprom).subspan(start, end - start);
    if (target_.WriteMemory(kEepromBase + start, run) != 0) return "writing the EEPROM back failed at " + Hex(start);
    start = end;
  }
  return {};
}

// debugWIRE has no chip erase: the emulator erases and writes page by page, so only the
// erased pages whose bytes change are written, which spares both the flash and the time.
std::string FlashLoader::WriteChangedPages(const Pages& data, const std::set<uint32_t>& erased) {
  MemoryChain chain;
  std::vector<uint8_t> current(PageSize());
  const std::vector<uint8_t> blank(PageSize(), kErased);
  for (const uint32_t page : erased) {
    const auto found = data.find(page);
    const std::vector<uint8_t>& wanted = found != data.end() ? found->second : blank;
    if (target_.ReadMemory(page * PageSize(), current) != 0) {
      return "reading the flash page at " + Hex(page * PageSize()) + " failed; nothing was written";
    }
    if (current != wanted) chain.Append(kMemoryFlash, page * PageSize(), wanted);
  }
  const AgentStatus programmed = target_.Program(chain);
  std::string problem = Verify(chain);
  if (!problem.empty() && programmed != 0)
    problem += " (the write failed with status " + std::to_string(programmed) + ")";
  if (problem.empty()) {
    std::fprintf(stderr, "mkii gdbserver: load: %zu of %zu flash pages changed and were written\n", chain.Size(),
                 erased.size());
  }
  return problem;
}

std::string FlashLoader::Verify(const MemoryChain& pages) {
  std::vector<uint8_t> read;
  for (const MemoryRequest* page = pages.First(); page != nullptr; page = page->next) {
    read.assign(page->length, 0);
    if (target_.ReadMemory(page->address, read) != 0)
      return "reading back the page at " + Hex(page->address) + " failed";
    if (!std::equal(read.begin(), read.end(), page->buffer)) {
      return "the page at " + Hex(page->address) + " reads back differently: programming failed";
    }
  }
  return {};
}

}  // namespace mkii::gdb
