// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The host's device descriptor block, our copy of it, the set-device-descriptor command
// (0x0C) and the flash page cache sized from the block.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "commands/agent_status.h"
#include "devices/device_profiles.h"

namespace mkii {

// The last block the host handed over (descriptor and 16-bit extension); all zero before
// the first Connect. Only these fields are interpreted; the rest passes through.
struct StoredDeviceDescriptor {
  std::array<uint8_t, kDeviceDescriptorBlockSize> bytes{};

  uint16_t FlashPageSize() const { return Read16(descriptor_offset::kFlashPageSize); }
  uint8_t EepromPageSize() const { return bytes[descriptor_offset::kEepromPageSize]; }
  uint32_t FlashSize() const {
    return Read16(descriptor_offset::kFlashSize) |
           (static_cast<uint32_t>(Read16(descriptor_offset::kFlashSize + 2)) << 16);
  }
  uint16_t FlashPageCount() const { return Read16(descriptor_offset::kFlashPageCount); }
  uint16_t Extension() const { return Read16(kDeviceDescriptorSize); }

 private:
  uint16_t Read16(size_t offset) const { return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8)); }
};

// The process-wide copy, read afresh by every paged memory access.
StoredDeviceDescriptor& GetStoredDeviceDescriptor();
void StoreDeviceDescriptor(std::span<const uint8_t, kDeviceDescriptorBlockSize> block);

// Images of flash pages read from the target, with one valid bit per page. Nothing here
// talks to the emulator.
class FlashPageCache {
 public:
  // Zero-filled images, no page valid. Throws std::bad_alloc or std::length_error when
  // the images do not fit.
  FlashPageCache(uint32_t pageCount, uint32_t pageSize);

  uint32_t PageCount() const { return pageCount_; }
  uint32_t PageSize() const { return pageSize_; }
  size_t ImageBytes() const { return images_.size(); }
  size_t ValidMapSize() const { return validMap_.size(); }

  // False for pages beyond the page count.
  bool IsPageValid(uint32_t page) const;
  // Copies one page image and marks it valid; pages beyond the count are ignored.
  // Throws std::out_of_range when bytes is shorter than a page.
  void StorePage(uint32_t page, std::span<const uint8_t> bytes);
  // Copies destination.size() bytes from offset within the page's image. Throws
  // std::out_of_range when the range leaves the page or the page is beyond the count.
  void CopyFromPage(uint32_t page, uint32_t offset, std::span<uint8_t> destination) const;
  void InvalidatePage(uint32_t page);
  // Every page invalid, every image 0xFF.
  void InvalidateAll();

 private:
  uint32_t pageCount_;
  uint32_t pageSize_;
  std::vector<uint8_t> images_;
  std::vector<uint8_t> validMap_;  // bit page % 8 of byte page / 8
};

std::unique_ptr<FlashPageCache> CreateFlashPageCache(uint32_t pageCount, uint32_t pageSize);
// The current cache, or nullptr between a Disconnect and the next descriptor.
FlashPageCache* GetFlashPageCache();
// Releases the current cache (Disconnect).
void DestroyFlashPageCache();

// Sends the block (0x0C, the 296 descriptor bytes, the extension low byte first) and,
// once it got as far as sending, replaces the cache with an empty one sized from the
// block's page count and page size, whatever the emulator answered. 0, 256 without a
// device (cache untouched), 258 with the transfer failures reported, else 9.
AgentStatus SetDeviceDescriptor(const StoredDeviceDescriptor& descriptor);

}  // namespace mkii
