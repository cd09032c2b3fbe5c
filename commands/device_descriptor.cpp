// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/device_descriptor.h"

#include <algorithm>
#include <stdexcept>

#include "commands/exchange.h"

namespace mkii {
namespace {

constexpr uint32_t kDescriptorReplyTimeoutMs = 2000;

StoredDeviceDescriptor storedDescriptor;
std::unique_ptr<FlashPageCache> currentCache;

size_t ImageSize(uint32_t pageCount, uint32_t pageSize) {
  const uint64_t size = static_cast<uint64_t>(pageCount) * pageSize;
  if (size > std::vector<uint8_t>().max_size()) throw std::length_error("flash page cache too large");
  return static_cast<size_t>(size);
}

void ReplaceFlashPageCache(const StoredDeviceDescriptor& descriptor) {
  currentCache.reset();  // the old one goes first: if the new one fails, none is left
  currentCache = CreateFlashPageCache(descriptor.FlashPageCount(), descriptor.FlashPageSize());
}

}  // namespace

StoredDeviceDescriptor& GetStoredDeviceDescriptor() { return storedDescriptor; }

void StoreDeviceDescriptor(std::span<const uint8_t, kDeviceDescriptorBlockSize> block) {
  std::copy(block.begin(), block.end(), storedDescriptor.bytes.begin());
}

FlashPageCache::FlashPageCache(uint32_t pageCount, uint32_t pageSize)
    : pageCount_(pageCount),
      pageSize_(pageSize),
      images_(ImageSize(pageCount, pageSize), 0),
      validMap_(pageCount / 8 + (pageCount % 8 != 0 ? 1 : 0), 0) {}

bool FlashPageCache::IsPageValid(uint32_t page) const {
  return page < pageCount_ && (validMap_[page / 8] & (1u << (page % 8))) != 0;
}

void FlashPageCache::StorePage(uint32_t page, std::span<const uint8_t> bytes) {
  if (page >= pageCount_) return;
  if (bytes.size() < pageSize_) throw std::out_of_range("short flash page image");
  std::copy_n(bytes.begin(), pageSize_, images_.begin() + static_cast<ptrdiff_t>(size_t{page} * pageSize_));
  validMap_[page / 8] = static_cast<uint8_t>(validMap_[page / 8] | (1u << (page % 8)));
}

void FlashPageCache::CopyFromPage(uint32_t page, uint32_t offset, std::span<uint8_t> destination) const {
  if (page >= pageCount_ || offset > pageSize_ || destination.size() > pageSize_ - offset) {
    throw std::out_of_range("flash page cache range");
  }
  const auto start = images_.begin() + static_cast<ptrdiff_t>(size_t{page} * pageSize_ + offset);
  std::copy_n(start, destination.size(), destination.begin());
}

void FlashPageCache::InvalidatePage(uint32_t page) {
  if (page < pageCount_) validMap_[page / 8] = static_cast<uint8_t>(validMap_[page / 8] & ~(1u << (page % 8)));
}

void FlashPageCache::InvalidateAll() {
  std::fill(validMap_.begin(), validMap_.end(), uint8_t{0});
  std::fill(images_.begin(), images_.end(), uint8_t{0xFF});
}

std::unique_ptr<FlashPageCache> CreateFlashPageCache(uint32_t pageCount, uint32_t pageSize) {
  return std::make_unique<FlashPageCache>(pageCount, pageSize);
}

FlashPageCache* GetFlashPageCache() { return currentCache.get(); }

void DestroyFlashPageCache() { currentCache.reset(); }

AgentStatus SetDeviceDescriptor(const StoredDeviceDescriptor& descriptor) {
  return RunGuarded([&] {
    std::vector<uint8_t> body;
    body.reserve(descriptor.bytes.size() + 1);
    body.push_back(kCmdSetDeviceDescriptor);
    body.insert(body.end(), descriptor.bytes.begin(), descriptor.bytes.end());
    const AgentStatus status = ExchangeForOk(body, kTransferRules, kOkReplySize, kDescriptorReplyTimeoutMs);
    if (status == kStatusNoDevice) return status;
    ReplaceFlashPageCache(descriptor);
    return status;
  });
}

}  // namespace mkii
