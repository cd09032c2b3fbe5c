// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// An image to program, merged into the whole pages of the memories written by page, so
// that every page is written exactly once whatever order and overlap the image's pieces have.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "commands/agent_status.h"
#include "mkii/debug_agent.h"
#include "programming/hex_file.h"

namespace mkii {

class PageImage {
 public:
  // The page size of a memory type, or nothing for memories written as they are.
  using PageSizeOf = std::function<std::optional<uint32_t>(uint32_t memoryType)>;
  using ReadChain = std::function<AgentStatus(MemoryRequest* first)>;

  explicit PageImage(PageSizeOf pageSizeOf) : pageSizeOf_(std::move(pageSizeOf)) {}

  // Later requests win where they overlap. False when the request's memory has a page size
  // of 0 (no device descriptor yet). Bytes of a page that no request covers stay 0xFF.
  bool Add(const MemoryRequest& request);
  // Reads the pages the image covers only in part and fills in their uncovered bytes.
  AgentStatus CompletePartialPages(const ReadChain& read);
  // The pages in address order, then the requests of other memories in chain order.
  MemoryChain WriteChain() const;

 private:
  struct Page {
    std::vector<uint8_t> bytes;
    std::vector<bool> covered;
    std::size_t coveredCount = 0;
  };
  using PageKey = std::pair<uint32_t, uint64_t>;  // memory type, page number

  Page& PageAt(uint32_t memoryType, uint64_t number, uint32_t pageSize);
  static uint32_t PageAddress(const PageKey& key, const Page& page) {
    return static_cast<uint32_t>(key.second * page.bytes.size());
  }

  PageSizeOf pageSizeOf_;
  std::map<PageKey, Page> pages_;
  std::vector<const MemoryRequest*> unpaged_;
};

}  // namespace mkii
