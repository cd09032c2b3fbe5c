// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/memory.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "commands/device_descriptor.h"
#include "commands/exchange.h"
#include "commands/host_report.h"
#include "link/frame.h"

namespace mkii {

// The public header's memory types are plain C: tied to the protocol facts here.
static_assert(kMemoryDataSpace == protocol::kMemSram.value && kMemoryProgram == protocol::kMemSpm.value &&
              kMemoryFlash == protocol::kMemFlashPage.value && kMemoryEeprom == protocol::kMemEepromPage.value &&
              kMemoryFuses == protocol::kMemFuseBits.value && kMemoryLockBits == protocol::kMemLockBits.value &&
              kMemorySignature == protocol::kMemSignature.value);
namespace {

constexpr uint64_t kAddressSpaceEnd = uint64_t{1} << 32;

template <typename Exchange>
AgentStatus RunReportingUnknownError(Exchange&& exchange) noexcept {
  try {
    return exchange();
  } catch (...) {
    ReportToHost("Unknown Error\r\n");
    return kStatusFailed;
  }
}

std::vector<uint8_t> MemoryCommandHeader(uint8_t code, uint8_t type, uint32_t count, uint32_t address) {
  std::vector<uint8_t> body{code, type};
  AppendLittleEndian32(body, count);
  AppendLittleEndian32(body, address);
  return body;
}

// Read memory: 0 with the reply's data (no more than destination holds) at the start of
// destination and its size in dataCount.
AgentStatus ExchangeReadMemory(uint8_t type, uint32_t address, std::span<uint8_t> destination, size_t& dataCount) {
  const auto count = static_cast<uint32_t>(destination.size());
  if (count > std::numeric_limits<uint32_t>::max() - kOkReplySize) throw std::length_error("read too long");
  Reply reply;
  const AgentStatus status = ExchangeCommand(MemoryCommandHeader(kCmdReadMemory, type, count, address), kTransferRules,
                                             count + kOkReplySize, kReplyTimeoutMs, reply);
  if (status != kStatusOk) return status;
  const auto frame = DecodeFrame(reply.bytes);
  if (!frame || frame->sequence != reply.sequence || frame->body.empty() || frame->body[0] != kRspMemory) {
    ForgetFlashPagesAfterFailure();
    return kStatusFailed;
  }
  const auto data = frame->body.subspan(1);
  if (data.size() > destination.size()) return kStatusFailed;
  std::copy(data.begin(), data.end(), destination.begin());
  dataCount = data.size();
  return kStatusOk;
}

// replySize: the page functions read into a page-sized buffer, so an event that came first
// is received whole (and fails cleanly) instead of overflowing an OK-sized one.
AgentStatus ExchangeWriteMemory(uint8_t type, uint32_t address, std::span<const uint8_t> data,
                                uint32_t replySize = kOkReplySize) {
  std::vector<uint8_t> body = MemoryCommandHeader(kCmdWriteMemory, type, static_cast<uint32_t>(data.size()), address);
  body.insert(body.end(), data.begin(), data.end());
  return ExchangeForOk(body, kTransferRules, replySize);
}

bool ValidBuffer(const MemoryRequest& request) { return request.buffer != nullptr || request.length == 0; }

bool FitsAddressSpace(const MemoryRequest& request) {
  return uint64_t{request.address} + request.length <= kAddressSpaceEnd;
}

std::span<uint8_t> RequestBytes(const MemoryRequest& request) { return {request.buffer, request.length}; }

// Page-aligned address of a page, when the 32-bit address field can carry it.
bool PageAddress(uint32_t page, size_t pageSize, uint32_t& address) {
  const uint64_t start = uint64_t{page} * pageSize;
  if (start >= kAddressSpaceEnd) return false;
  address = static_cast<uint32_t>(start);
  return true;
}

AgentStatus ReadWholePage(uint8_t type, uint32_t page, uint32_t pageSize, std::span<uint8_t> buffer) {
  return RunReportingUnknownError([&] {
    uint32_t address = 0;
    if (buffer.size() < pageSize || !PageAddress(page, pageSize, address)) return kStatusFailed;
    size_t received = 0;
    const AgentStatus status = ExchangeReadMemory(type, address, buffer.first(pageSize), received);
    if (status != kStatusOk) return status;
    // A short page would go into the cache or back to the target with stale bytes in it.
    return received == pageSize ? kStatusOk : kStatusFailed;
  });
}

AgentStatus WriteWholePage(uint8_t type, uint32_t page, uint32_t pageSize, std::span<const uint8_t> data) {
  return RunReportingUnknownError([&] {
    uint32_t address = 0;
    if (data.size() < pageSize || !PageAddress(page, pageSize, address)) return kStatusFailed;
    return ExchangeWriteMemory(type, address, data.first(pageSize), pageSize + kOkReplySize);
  });
}

uint32_t RequirePageSize(uint32_t pageSize) {
  if (pageSize == 0) throw MemoryInterrupted("page size 0");
  return pageSize;
}

// The part of a request that falls into one page.
struct PagePart {
  uint32_t page;
  uint32_t offset;  // within the page
  uint32_t count;
  size_t requestOffset;
};

// Visits every page the request touches, in order, until one fails. A zero-length
// request touches the page that holds its address.
template <typename Visit>
AgentStatus ForEachPage(const MemoryRequest& request, uint32_t pageSize, Visit visit) {
  uint64_t position = request.address;
  const uint64_t end = position + request.length;
  do {
    const PagePart part{static_cast<uint32_t>(position / pageSize), static_cast<uint32_t>(position % pageSize),
                        static_cast<uint32_t>(std::min<uint64_t>(pageSize - position % pageSize, end - position)),
                        static_cast<size_t>(position - request.address)};
    const AgentStatus status = visit(part);
    if (status != kStatusOk) return status;
    position += part.count;
  } while (position < end);
  return kStatusOk;
}

AgentStatus ReadFlashPaged(const MemoryRequest& request, uint8_t type) {
  FlashPageCache* cache = GetFlashPageCache();
  if (cache == nullptr) return kStatusNoPageCache;
  const uint32_t pageSize = RequirePageSize(GetStoredDeviceDescriptor().FlashPageSize());
  if (!ValidBuffer(request) || !FitsAddressSpace(request)) return kStatusFailed;
  try {
    std::vector<uint8_t> image;  // allocated at the first page the cache cannot serve
    return ForEachPage(request, pageSize, [&](const PagePart& part) {
      const auto destination = RequestBytes(request).subspan(part.requestOffset, part.count);
      if (cache->IsPageValid(part.page)) {
        cache->CopyFromPage(part.page, part.offset, destination);
        return kStatusOk;
      }
      image.resize(pageSize);
      const AgentStatus status = ReadFlashPage(part.page, image, type);
      if (status != kStatusOk) return status;
      cache->StorePage(part.page, image);
      std::copy_n(image.begin() + part.offset, part.count, destination.begin());
      return kStatusOk;
    });
  } catch (...) {
    return kStatusFlashReadException;
  }
}

// Anything unexpected inside a paged write ends the whole request as interrupted.
template <typename Write>
AgentStatus RunPagedWrite(Write&& write) {
  try {
    return write();
  } catch (const MemoryInterrupted&) {
    throw;
  } catch (const std::exception& failure) {
    throw MemoryInterrupted(failure.what());
  } catch (...) {
    throw MemoryInterrupted("paged write failed");
  }
}

// A part that replaces the whole page needs no read of the page's old contents.
bool CoversWholePage(const PagePart& part, uint32_t pageSize) { return part.offset == 0 && part.count == pageSize; }

void PatchPage(const MemoryRequest& request, const PagePart& part, std::span<uint8_t> image) {
  const auto source = RequestBytes(request).subspan(part.requestOffset, part.count);
  std::copy(source.begin(), source.end(), image.begin() + part.offset);
}

AgentStatus WriteFlashPaged(const MemoryRequest& request) {
  FlashPageCache* cache = GetFlashPageCache();
  if (cache == nullptr) return kStatusNoPageCache;
  const uint32_t pageSize = RequirePageSize(GetStoredDeviceDescriptor().FlashPageSize());
  if (!ValidBuffer(request) || !FitsAddressSpace(request)) return kStatusFailed;
  return RunPagedWrite([&] {
    std::vector<uint8_t> image(pageSize);
    return ForEachPage(request, pageSize, [&](const PagePart& part) {
      const bool whole = CoversWholePage(part, pageSize);
      if (cache->IsPageValid(part.page)) {
        if (!whole) cache->CopyFromPage(part.page, 0, image);
        cache->InvalidatePage(part.page);
      } else if (!whole) {
        if (const AgentStatus status = ReadFlashPage(part.page, image, kMemoryFlash); status != kStatusOk)
          return status;
      }
      PatchPage(request, part, image);
      return WriteFlashPage(part.page, image);
    });
  });
}

AgentStatus WriteEepromPaged(const MemoryRequest& request) {
  const uint32_t pageSize = RequirePageSize(GetStoredDeviceDescriptor().EepromPageSize());
  if (!ValidBuffer(request) || !FitsAddressSpace(request)) return kStatusFailed;
  return RunPagedWrite([&] {
    std::vector<uint8_t> image(pageSize);
    return ForEachPage(request, pageSize, [&](const PagePart& part) {
      if (!CoversWholePage(part, pageSize)) {
        if (const AgentStatus status = ReadEEPROMPage(part.page, image); status != kStatusOk) return status;
      }
      PatchPage(request, part, image);
      return WriteEEPROMPage(part.page, image);
    });
  });
}

AgentStatus ReadDirect(const MemoryRequest& request, uint8_t type) {
  if (!ValidBuffer(request)) return kStatusFailed;
  return RunReportingUnknownError([&] {
    size_t received = 0;
    return ExchangeReadMemory(type, request.address, RequestBytes(request), received);
  });
}

AgentStatus WriteDirect(const MemoryRequest& request, uint8_t type) {
  if (!ValidBuffer(request)) return kStatusFailed;
  return RunReportingUnknownError([&] { return ExchangeWriteMemory(type, request.address, RequestBytes(request)); });
}

}  // namespace

AgentStatus ReadMemoryBlock(const MemoryRequest& request) {
  const auto type = static_cast<uint8_t>(request.type);
  if (type == kMemoryProgram || type == kMemoryFlash) return ReadFlashPaged(request, type);
  return ReadDirect(request, type);
}

AgentStatus WriteMemoryBlock(const MemoryRequest& request) {
  const auto type = static_cast<uint8_t>(request.type);
  if (type == kMemoryFlash) return WriteFlashPaged(request);
  if (type == kMemoryEeprom) return WriteEepromPaged(request);
  return WriteDirect(request, type);
}

AgentStatus ReadFlashPage(uint32_t page, std::span<uint8_t> buffer, uint8_t type) {
  return ReadWholePage(type, page, GetStoredDeviceDescriptor().FlashPageSize(), buffer);
}

AgentStatus WriteFlashPage(uint32_t page, std::span<const uint8_t> data) {
  return WriteWholePage(kMemoryFlash, page, GetStoredDeviceDescriptor().FlashPageSize(), data);
}

AgentStatus ReadEEPROMPage(uint32_t page, std::span<uint8_t> buffer) {
  return ReadWholePage(kMemoryEeprom, page, GetStoredDeviceDescriptor().EepromPageSize(), buffer);
}

AgentStatus WriteEEPROMPage(uint32_t page, std::span<const uint8_t> data) {
  return WriteWholePage(kMemoryEeprom, page, GetStoredDeviceDescriptor().EepromPageSize(), data);
}

void InvalidateFlashPageCache() {
  if (FlashPageCache* cache = GetFlashPageCache()) cache->InvalidateAll();
}

}  // namespace mkii
