// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/programming_worker.h"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/callbacks.h"
#include "commands/device_descriptor.h"
#include "commands/memory.h"
#include "programming/hex_file.h"
#include "programming/page_image.h"

namespace mkii {

namespace {

constexpr uint32_t kLargestEepromRead = 4096;

// Empties the flash page cache when a program job starts and however it ends: a chip erase
// just before the job leaves the cache stale, and the job's writes change the target behind
// it.
class FlashCacheInvalidation {
 public:
  FlashCacheInvalidation() { InvalidateFlashPageCache(); }
  ~FlashCacheInvalidation() { InvalidateFlashPageCache(); }
  FlashCacheInvalidation(const FlashCacheInvalidation&) = delete;
  FlashCacheInvalidation& operator=(const FlashCacheInvalidation&) = delete;
};

// The page size by which a memory is written, or nothing for memories written as they are.
// Only the type's low byte reaches the emulator, so only it counts.
std::optional<uint32_t> PageSizeOf(uint32_t memoryType) {
  const StoredDeviceDescriptor& descriptor = GetStoredDeviceDescriptor();
  const auto sent = static_cast<uint8_t>(memoryType);
  if (sent == kMemoryFlash) return descriptor.FlashPageSize();
  if (sent == kMemoryEeprom) return descriptor.EepromPageSize();
  return std::nullopt;
}

AgentStatus ProgramImage(const MemoryRequest* chain) {
  FlashCacheInvalidation invalidation;
  PageImage image(PageSizeOf);
  for (const MemoryRequest* request = chain; request != nullptr; request = request->next) {
    if (!image.Add(*request)) return kStatusFailed;
  }
  if (const AgentStatus status = image.CompletePartialPages(ReadMemory); status != kStatusOk) return status;
  MemoryChain writes = image.WriteChain();
  if (writes.Empty()) return kStatusOk;
  return WriteMemory(writes.First());
}

// The whole pages around a request of a page memory, which the emulator serves only by
// whole aligned pages; other requests as they are.
struct ReadWindow {
  uint32_t address;
  uint32_t length;
  uint32_t skip;  // from the window's start to the request's first byte
};

ReadWindow WholePagesAround(const MemoryRequest& request) {
  const uint64_t pageSize = PageSizeOf(request.type).value_or(0);
  const ReadWindow asIs{request.address, request.length, 0};
  if (pageSize == 0) return asIs;
  const uint64_t start = request.address / pageSize * pageSize;
  const uint64_t end = (uint64_t{request.address} + request.length + pageSize - 1) / pageSize * pageSize;
  if (end > (uint64_t{1} << 32)) return asIs;  // beyond any memory: let the read fail
  return {static_cast<uint32_t>(start), static_cast<uint32_t>(end - start),
          static_cast<uint32_t>(request.address - start)};
}

AgentStatus VerifyChain(const MemoryRequest* chain) {
  AgentStatus result = kStatusFailed;  // an empty image proves nothing
  std::vector<uint8_t> target;
  for (const MemoryRequest* request = chain; request != nullptr; request = request->next) {
    result = kStatusOk;
    if (request->length == 0) continue;  // nothing to compare
    const ReadWindow window = WholePagesAround(*request);
    target.assign(window.length, 0);
    MemoryRequest read{request->type, window.address, target.data(), window.length, nullptr};
    if (const AgentStatus status = ReadMemory(&read); status != kStatusOk) return status;
    if (!std::equal(request->buffer, request->buffer + request->length, target.begin() + window.skip)) {
      return kStatusFailed;
    }
  }
  return result;
}

// Reads one block into the buffer and writes its records; the status of the read, or 9 when
// the file could not take the records.
AgentStatus ReadBlock(uint32_t memoryType, uint32_t address, std::span<uint8_t> block, HexWriter& writer) {
  MemoryRequest read{memoryType, address, block.data(), static_cast<uint32_t>(block.size()), nullptr};
  if (const AgentStatus status = ReadMemory(&read); status != kStatusOk) return status;
  return writer.WriteBlock(address, block) ? kStatusOk : kStatusFailed;
}

AgentStatus ReadFlashInto(std::ostream* file) {
  const StoredDeviceDescriptor& descriptor = GetStoredDeviceDescriptor();
  const uint32_t flashSize = descriptor.FlashSize();
  const uint32_t pageSize = descriptor.FlashPageSize();
  if (file == nullptr || flashSize == 0 || pageSize == 0) return kStatusFailed;
  HexWriter writer(*file);
  std::vector<uint8_t> block(pageSize);
  for (uint64_t address = 0; address < flashSize; address += pageSize) {
    const auto length = static_cast<std::size_t>(std::min<uint64_t>(pageSize, flashSize - address));
    const AgentStatus status =
        ReadBlock(kMemoryFlash, static_cast<uint32_t>(address), std::span(block.data(), length), writer);
    if (status != kStatusOk) return status;
  }
  return kStatusOk;
}

// The EEPROM's size is not in the descriptor: the first read past the start that the
// emulator refuses marks its end. A read lost on the link is a failure, not the end.
bool MarksEepromEnd(uint32_t address, AgentStatus status) { return address > 0 && status == kStatusFailed; }

AgentStatus ReadEepromInto(std::ostream* file) {
  const uint32_t pageSize = GetStoredDeviceDescriptor().EepromPageSize();
  if (file == nullptr || pageSize == 0) return kStatusFailed;
  HexWriter writer(*file);
  std::vector<uint8_t> block(pageSize);
  for (uint32_t address = 0; address < kLargestEepromRead; address += pageSize) {
    const std::size_t length = std::min(pageSize, kLargestEepromRead - address);
    MemoryRequest read{kMemoryEeprom, address, block.data(), static_cast<uint32_t>(length), nullptr};
    if (const AgentStatus status = ReadMemory(&read); status != kStatusOk) {
      return MarksEepromEnd(address, status) ? kStatusOk : status;
    }
    if (!writer.WriteBlock(address, std::span(block.data(), length))) return kStatusFailed;
  }
  return kStatusOk;
}

// Records still buffered must reach the file before a read counts as done.
AgentStatus Flushed(std::ostream* file, AgentStatus status) {
  if (status == kStatusOk && !file->flush()) return kStatusFailed;
  return status;
}

AgentStatus RunJob(const WorkerJob& job) {
  switch (job.kind) {
    case JobKind::ReadFlash:
      return Flushed(job.file, ReadFlashInto(job.file));
    case JobKind::VerifyFlash:
      InvalidateFlashPageCache();  // a verify reads the chip, never a page cached before
      return VerifyChain(job.chain);
    case JobKind::VerifyEeprom:
      return VerifyChain(job.chain);
    case JobKind::ProgramFlash:
    case JobKind::ProgramEeprom:
      return ProgramImage(job.chain);
    case JobKind::ReadEeprom:
      return Flushed(job.file, ReadEepromInto(job.file));
  }
  return job.result;  // an unknown kind does nothing
}

}  // namespace

int ProgrammingWorker(WorkerJob& job) {
  const EventHandle done = job.doneEvent;  // the waiter may drop its handle once it is set
  try {
    job.result = RunJob(job);
  } catch (...) {
    job.result = kStatusFailed;  // nothing may leave the thread
  }
  if (done) done->Set();
  return 0;
}

WorkerThread::WorkerThread(WorkerJob& job) {
  try {
    thread_ = std::thread([&job] { ProgrammingWorker(job); });
  } catch (const std::system_error&) {
    if (job.doneEvent) job.doneEvent->Set();
  }
}

WorkerThread::~WorkerThread() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace mkii
