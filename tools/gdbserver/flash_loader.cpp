// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/gdbserver/flash_loader.h"

#include <algorithm>
#include <cstdio>

#include "programming/page_image.h"

namespace mkii::gdb {
namespace {

constexpr uint8_t kErased = 0xFF;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

void FlashLoader::StartOver() {
  failed_ = false;
  writing_ = false;
  erased_.clear();
  data_.Clear();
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
  erased_.emplace_back(address, address + length);
  return {};
}

bool FlashLoader::Erased(uint64_t address, uint64_t length) const {
  return std::ranges::any_of(
      erased_, [&](const auto& block) { return address >= block.first && address + length <= block.second; });
}

std::string FlashLoader::Write(uint64_t address, std::span<const uint8_t> bytes) {
  if (failed_) return "the load has already failed";
  if (!Erased(address, bytes.size())) {
    return Fail("the data at " + Hex(address) + "+" + Hex(bytes.size()) + " lies outside the erased flash");
  }
  writing_ = true;
  data_.Append(kMemoryFlash, static_cast<uint32_t>(address), bytes);
  return {};
}

std::string FlashLoader::Done() {
  if (failed_) {
    StartOver();
    return "the load failed; the chip was left as it was";
  }
  if (erased_.empty()) return {};
  const uint32_t pageSize = target_.Part().flashPageSize;
  PageImage image(
      [pageSize](uint32_t type) { return type == kMemoryFlash ? std::optional<uint32_t>(pageSize) : std::nullopt; });
  for (const MemoryRequest* piece = data_.First(); piece != nullptr; piece = piece->next) image.Add(*piece);
  MemoryChain pages = image.WriteChain();
  StartOver();
  std::set<uint32_t> written;
  for (const MemoryRequest* page = pages.First(); page != nullptr; page = page->next) {
    written.insert(page->address / pageSize);
  }
  if (std::string problem = EraseKeepingEeprom(written); !problem.empty()) return problem;
  const AgentStatus programmed = target_.Program(pages);
  std::string problem = Verify(pages);
  if (!problem.empty() && programmed != 0)
    problem += " (the write failed with status " + std::to_string(programmed) + ")";
  return problem;
}

std::string FlashLoader::EraseKeepingEeprom(const std::set<uint32_t>& written) {
  std::vector<uint8_t> eeprom(target_.Part().eepromSize);
  if (target_.ReadMemory(kEepromBase, eeprom) != 0) return "reading the EEPROM to keep it failed; nothing was erased";
  if (target_.EraseChip(written) != 0) return "the chip erase failed";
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
