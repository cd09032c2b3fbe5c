// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/page_image.h"

#include <algorithm>

namespace mkii {

PageImage::Page& PageImage::PageAt(uint32_t memoryType, uint64_t number, uint32_t pageSize) {
  auto [entry, added] = pages_.try_emplace(PageKey{memoryType, number});
  if (added) {
    entry->second.bytes.assign(pageSize, 0xFF);
    entry->second.covered.assign(pageSize, false);
  }
  return entry->second;
}

bool PageImage::Add(const MemoryRequest& request) {
  const std::optional<uint32_t> pageSize = pageSizeOf_(request.type);
  if (!pageSize) {
    unpaged_.push_back(&request);
    return true;
  }
  if (request.length == 0) return true;
  if (*pageSize == 0) return false;
  uint64_t address = request.address;
  const uint8_t* source = request.buffer;
  for (uint32_t left = request.length; left > 0;) {
    // Keyed by the type that is sent: 0xB0 and 0x1B0 are the same flash page.
    Page& page = PageAt(static_cast<uint8_t>(request.type), address / *pageSize, *pageSize);
    const auto offset = static_cast<uint32_t>(address % *pageSize);
    const uint32_t count = std::min(left, *pageSize - offset);
    std::copy_n(source, count, page.bytes.begin() + offset);
    for (uint32_t i = offset; i < offset + count; ++i) {
      if (!page.covered[i]) ++page.coveredCount;
      page.covered[i] = true;
    }
    address += count;
    source += count;
    left -= count;
  }
  return true;
}

AgentStatus PageImage::CompletePartialPages(const ReadChain& readChain) {
  MemoryChain reads;
  std::vector<Page*> partial;
  for (auto& [key, page] : pages_) {
    if (page.coveredCount == page.bytes.size()) continue;
    reads.Append(key.first, PageAddress(key, page), page.bytes.size());
    partial.push_back(&page);
  }
  if (reads.Empty()) return kStatusOk;
  if (const AgentStatus status = readChain(reads.First()); status != kStatusOk) return status;
  const MemoryRequest* read = reads.First();
  for (Page* page : partial) {
    for (std::size_t i = 0; i < page->bytes.size(); ++i) {
      if (!page->covered[i]) page->bytes[i] = read->buffer[i];
    }
    read = read->next;
  }
  return kStatusOk;
}

MemoryChain PageImage::WriteChain() const {
  MemoryChain writes;
  for (const auto& [key, page] : pages_) writes.Append(key.first, PageAddress(key, page), page.bytes);
  for (const MemoryRequest* request : unpaged_) {
    writes.Append(request->type, request->address, std::span(request->buffer, request->length));
  }
  return writes;
}

}  // namespace mkii
