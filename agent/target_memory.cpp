// SPDX-License-Identifier: GPL-3.0-or-later
// The host's ways into target memory and registers, and the two programming requests.

#include <array>

#include "agent/callbacks.h"
#include "agent/run_state.h"
#include "agent/target_control.h"
#include "commands/execution.h"
#include "commands/host_report.h"
#include "commands/memory.h"
#include "commands/programming_mode.h"

namespace mkii {
namespace {

inline constexpr int32_t kProgramCounterRegister = 1024;
inline constexpr int32_t kGeneralRegisterCount = 32;

bool IsGeneralRegister(int32_t number) { return number >= 0 && number < kGeneralRegisterCount; }

AgentStatus FirstFailure(AgentStatus first, AgentStatus second) { return first != kStatusOk ? first : second; }

}  // namespace

AgentStatus ReadMemory(MemoryRequest* first) {
  if (TargetIsRunning()) return kStatusTargetRunning;
  try {
    for (MemoryRequest* request = first; request; request = request->next) {
      const AgentStatus status = ReadMemoryBlock(*request);
      if (status != kStatusOk) {
        ReportToHost("Reading 0x%04X bytes from address 0x%04X failed!\r\n", request->length, request->address);
        return status;
      }
    }
    return kStatusOk;
  } catch (...) {
    ReportToHost("Reading memory is interrupted!\r\n");
    return kStatusFailed;
  }
}

AgentStatus WriteMemory(MemoryRequest* first) {
  if (TargetIsRunning()) return kStatusTargetRunning;
  try {
    for (MemoryRequest* request = first; request; request = request->next) {
      const AgentStatus status = WriteMemoryBlock(*request);
      if (status != kStatusOk) return status;
    }
    return kStatusOk;
  } catch (...) {
    ReportToHost("Writing memory is interrupted!\r\n");
    return kStatusFailed;
  }
}

AgentStatus ReadRegisters(const int32_t* numbers, uint32_t* values, uint32_t count) {
  if (TargetIsRunning()) return kStatusTargetRunning;
  try {
    // Zeroed first, so an entry whose read fails gets 0 rather than stale bytes.
    std::array<uint8_t, 4> scratch{};
    MemoryRequest request{kMemoryDataSpace, 0, scratch.data(), static_cast<uint32_t>(scratch.size()), nullptr};
    for (uint32_t i = 0; i < count; ++i) {
      if (IsGeneralRegister(numbers[i])) {
        request.address = static_cast<uint32_t>(numbers[i]);
        ReadMemoryBlock(request);
        values[i] = scratch[0];
      } else if (numbers[i] == kProgramCounterRegister) {
        uint32_t counter = static_cast<uint32_t>(scratch[0] | scratch[1] << 8 | scratch[2] << 16 | scratch[3] << 24);
        ReadProgramCounter(counter);
        for (int b = 0; b < 4; ++b) scratch[b] = static_cast<uint8_t>(counter >> (8 * b));
        values[i] = counter;
      }
    }
    return kStatusOk;
  } catch (...) {
    return kStatusFailed;
  }
}

AgentStatus WriteRegisters(const int32_t* numbers, const uint32_t* values, uint32_t count) {
  if (TargetIsRunning()) return kStatusTargetRunning;
  try {
    for (uint32_t i = 0; i < count; ++i) {
      if (IsGeneralRegister(numbers[i])) {
        uint8_t low = static_cast<uint8_t>(values[i]);
        WriteMemoryBlock({kMemoryDataSpace, static_cast<uint32_t>(numbers[i]), &low, 1, nullptr});
      } else if (numbers[i] == kProgramCounterRegister) {
        WriteProgramCounter(values[i]);
      }
    }
    return kStatusOk;
  } catch (...) {
    return kStatusFailed;
  }
}

AgentStatus EraseTarget() {
  const AgentStatus entered = EnterProgrammingMode();
  SetTargetRunState(kTargetProgramming);
  AgentStatus status = entered;
  if (entered == kStatusOk) status = EraseChip();
  // The erase changed every page behind the cache, whatever its reply said.
  InvalidateFlashPageCache();
  status = FirstFailure(status, LeaveProgrammingMode());
  SetTargetRunState(kTargetIdle);
  return status;
}

namespace {

template <typename Access>
AgentStatus WalkInProgrammingMode(MemoryRequest* first, Access access) {
  const AgentStatus entered = EnterProgrammingMode();
  SetTargetRunState(kTargetProgramming);
  AgentStatus status = entered;
  if (entered == kStatusOk) {
    try {
      for (MemoryRequest* request = first; request && status == kStatusOk; request = request->next) {
        status = access(*request);
      }
    } catch (...) {
      status = kStatusFailed;  // programming mode is still left below
    }
  }
  status = FirstFailure(status, LeaveProgrammingMode());
  SetTargetRunState(kTargetIdle);
  return status;
}

}  // namespace

AgentStatus ProgramChain(MemoryRequest* first) {
  return WalkInProgrammingMode(first, [](MemoryRequest& request) { return WriteMemoryBlock(request); });
}

AgentStatus ReadChainInProgrammingMode(MemoryRequest* first) {
  // What a host reads here is what it verifies against: flash comes from the chip, not the cache.
  InvalidateFlashPageCache();
  return WalkInProgrammingMode(first, [](const MemoryRequest& request) { return ReadMemoryBlock(request); });
}

}  // namespace mkii
