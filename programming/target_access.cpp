// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/target_access.h"

#include <algorithm>
#include <vector>

#include "agent/callbacks.h"
#include "agent/memory_read.h"
#include "commands/isp_commands.h"
#include "commands/memory.h"
#include "commands/programming_mode.h"
#include "platform/thread.h"

namespace mkii {
namespace {

constexpr uint32_t kLargeFlash = 0x20000;  // above 64 K words the extended address counts

bool OverIsp(const ProgrammingSession& session) { return session.Interface() == ProgrammingInterface::Isp; }

// The flash word address to load, with the extended byte on parts that need it.
uint32_t FlashWordAddress(const DeviceProfile& part, uint32_t byteAddress) {
  const uint32_t word = byteAddress / 2;
  return part.flashSize > kLargeFlash ? word | isp::kExtendedAddress : word;
}

AgentStatus ReadFlashOverIsp(const DeviceProfile& part, uint32_t address, std::span<uint8_t> bytes) {
  const uint32_t start = address & ~1u;  // loads go by words
  std::vector<uint8_t> words(bytes.size() + (address - start));
  for (size_t done = 0; done < words.size(); done += isp::kMaxBlock) {
    const auto chunk = std::span(words).subspan(done, std::min(isp::kMaxBlock, words.size() - done));
    const auto at = static_cast<uint32_t>(start + done);
    if (const AgentStatus status = IspSeekAddress(FlashWordAddress(part, at)); status != kStatusOk) return status;
    if (const AgentStatus status = IspReadFlash(chunk); status != kStatusOk) return status;
  }
  std::copy(words.begin() + (address - start), words.end(), bytes.begin());
  return kStatusOk;
}

AgentStatus WriteFlashOverIsp(const DeviceProfile& part, uint32_t address, std::span<const uint8_t> bytes) {
  const uint32_t pageSize = part.flashPageSize;
  const IspTiming timing = IspTimingFor(part);
  for (uint32_t page = address - address % pageSize; page < address + bytes.size(); page += pageSize) {
    std::vector<uint8_t> image(pageSize, 0xFF);
    for (uint32_t i = 0; i < pageSize; ++i) {
      if (page + i >= address && page + i < address + bytes.size()) image[i] = bytes[page + i - address];
    }
    if (const AgentStatus status = IspSeekAddress(FlashWordAddress(part, page)); status != kStatusOk) return status;
    if (const AgentStatus status = IspProgramFlash(image, timing); status != kStatusOk) return status;
  }
  return kStatusOk;
}

AgentStatus ReadEepromOverIsp(uint32_t address, std::span<uint8_t> bytes) {
  for (size_t done = 0; done < bytes.size(); done += isp::kMaxBlock) {
    const auto chunk = bytes.subspan(done, std::min(isp::kMaxBlock, bytes.size() - done));
    if (const AgentStatus status = IspSeekAddress(static_cast<uint32_t>(address + done)); status != kStatusOk) {
      return status;
    }
    if (const AgentStatus status = IspReadEeprom(chunk); status != kStatusOk) return status;
  }
  return kStatusOk;
}

AgentStatus WriteEepromOverIsp(const DeviceProfile& part, uint32_t address, std::span<const uint8_t> bytes) {
  for (size_t done = 0, block = 0; done < bytes.size(); done += block) {
    block = std::min(IspEepromBlock(part, static_cast<uint32_t>(address + done)), bytes.size() - done);
    const auto chunk = bytes.subspan(done, block);
    if (const AgentStatus status = IspSeekAddress(static_cast<uint32_t>(address + done)); status != kStatusOk) {
      return status;
    }
    if (const AgentStatus status = IspProgramEeprom(chunk, IspTimingFor(part)); status != kStatusOk) return status;
  }
  return kStatusOk;
}

// Fuses, lock byte and signature: one byte per command.
template <typename ReadOne>
AgentStatus IspReadBytes(uint32_t address, std::span<uint8_t> bytes, ReadOne readOne) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (const AgentStatus status = readOne(static_cast<uint8_t>(address + i), bytes[i]); status != kStatusOk) {
      return status;
    }
  }
  return kStatusOk;
}

AgentStatus IspRead(const DeviceProfile& part, uint32_t type, uint32_t address, std::span<uint8_t> bytes) {
  const IspTiming& timing = IspTimingFor(part);
  switch (type) {
    case kMemoryFlash:
      return ReadFlashOverIsp(part, address, bytes);
    case kMemoryEeprom:
      return ReadEepromOverIsp(address, bytes);
    case kMemoryFuses:
      return IspReadBytes(address, bytes, [&](uint8_t i, uint8_t& value) { return IspReadFuse(timing, i, value); });
    case kMemoryLockBits:
      return IspReadBytes(address, bytes, [&](uint8_t, uint8_t& value) { return IspReadLock(timing, value); });
    case kMemorySignature:
      return IspReadBytes(address, bytes,
                          [&](uint8_t i, uint8_t& value) { return IspReadSignature(timing, i, value); });
    default:
      return kStatusFailed;
  }
}

AgentStatus IspWrite(const DeviceProfile& part, uint32_t type, uint32_t address, std::span<const uint8_t> bytes) {
  switch (type) {
    case kMemoryFlash:
      return WriteFlashOverIsp(part, address, bytes);
    case kMemoryEeprom:
      return WriteEepromOverIsp(part, address, bytes);
    case kMemoryFuses:
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (const AgentStatus status = IspProgramFuse(static_cast<uint8_t>(address + i), bytes[i]);
            status != kStatusOk) {
          return status;
        }
      }
      return kStatusOk;
    case kMemoryLockBits:
      return bytes.size() == 1 ? IspProgramLock(bytes[0]) : kStatusFailed;
    default:
      return kStatusFailed;
  }
}

// A verify job over ISP: each run of adjoining requests read back in the largest blocks an
// ISP read takes, and compared request by request.
AgentStatus IspVerify(const DeviceProfile& part, uint32_t type, const MemoryRequest* chain) {
  std::vector<uint8_t> target;
  for (const MemoryRequest* first = chain; first;) {
    const MemoryRequest* last = first;
    uint32_t length = first->length;
    while (last->next && last->next->address == first->address + length && length < isp::kMaxBlock) {
      last = last->next;
      length += last->length;
    }
    target.assign(length, 0);
    if (const AgentStatus status = IspRead(part, type, first->address, target); status != kStatusOk) return status;
    size_t offset = 0;
    for (const MemoryRequest* request = first; request != last->next; request = request->next) {
      if (!std::equal(request->buffer, request->buffer + request->length, target.begin() + offset)) {
        return kStatusFailed;
      }
      offset += request->length;
    }
    first = last->next;
  }
  return kStatusOk;
}

AgentStatus IspProgram(const DeviceProfile& part, uint32_t type, const MemoryRequest* chain) {
  for (const MemoryRequest* request = chain; request; request = request->next) {
    const std::span<const uint8_t> bytes(request->buffer, request->length);
    if (const AgentStatus status = IspWrite(part, type, request->address, bytes); status != kStatusOk) return status;
  }
  return kStatusOk;
}

AgentStatus RunIspJob(const DeviceProfile& part, const WorkerJob& job) {
  switch (job.kind) {
    case JobKind::ProgramFlash:
      return IspProgram(part, kMemoryFlash, job.chain);
    case JobKind::ProgramEeprom:
      return IspProgram(part, kMemoryEeprom, job.chain);
    case JobKind::VerifyFlash:
      return IspVerify(part, kMemoryFlash, job.chain);
    case JobKind::VerifyEeprom:
      return IspVerify(part, kMemoryEeprom, job.chain);
    default:
      return kStatusFailed;
  }
}

}  // namespace

AgentStatus ReadTargetMemory(const ProgrammingSession& session, uint32_t type, uint32_t address,
                             std::span<uint8_t> bytes) {
  if (OverIsp(session)) return IspRead(session.Part(), type, address, bytes);
  return ReadMemoryInto(type, address, bytes);
}

AgentStatus WriteTargetMemory(const ProgrammingSession& session, uint32_t type, uint32_t address,
                              std::span<const uint8_t> bytes) {
  if (OverIsp(session)) return IspWrite(session.Part(), type, address, bytes);
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());  // the request's buffer is not const
  MemoryRequest write{type, address, copy.data(), static_cast<uint32_t>(copy.size()), nullptr};
  return WriteMemory(&write);
}

AgentStatus EraseTargetChip(const ProgrammingSession& session) {
  if (OverIsp(session)) return IspChipErase(IspTimingFor(session.Part()));
  const AgentStatus status = EraseChip();
  InvalidateFlashPageCache();  // the erase changed the flash behind the cache
  return status;
}

AgentStatus RunTargetJob(const ProgrammingSession& session, WorkerJob& job, const std::function<void()>& tick) {
  if (OverIsp(session)) {
    job.result = RunIspJob(session.Part(), job);
    return job.result;
  }
  // On the calling thread: its report lines reach our host window at once, as this thread owns it.
  job.result = kStatusFailed;
  ProgrammingWorker(job);
  tick();
  PumpThreadMessages();
  return job.result;
}

}  // namespace mkii
