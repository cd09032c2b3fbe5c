// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Reading the chip's memory into bytes: one request from address, through the agent's own
// ReadMemory or the slot of a table the host holds (the GDB server's, JTAG or debugWIRE).

#include <cstdint>
#include <span>

#include "agent/callbacks.h"

namespace mkii {

inline AgentStatus ReadMemoryInto(uint32_t type, uint32_t address, std::span<uint8_t> bytes,
                                  ReadMemoryFn read = ReadMemory) {
  MemoryRequest request{type, address, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr};
  return read(&request);
}

}  // namespace mkii
