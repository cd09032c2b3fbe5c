// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Target memory through read memory (0x05) and write memory (0x04). Flash and EEPROM
// move in whole pages; flash pages read from the target stay in the flash page cache
// until they are written or the cache is invalidated or rebuilt.

#include <cstdint>
#include <span>
#include <stdexcept>

#include "commands/agent_status.h"
#include "mkii/debug_agent.h"
#include "protocol/protocol_facts.h"

namespace mkii {

// EEPROM bytes while debugging; the public header lists only the types the agent treats
// specially, and the agent passes this one through.
inline constexpr uint32_t kMemoryDebugEeprom = protocol::kMemEeprom.Byte();

// A paged request that cannot go on: a page size of 0, or an unexpected failure (such as
// a failed allocation) inside a paged write. The host's memory callbacks catch it and
// report the access as interrupted.
class MemoryInterrupted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads request.length bytes of request.type at request.address into request.buffer;
// request.next is ignored. Flash (0xA0, 0xB0) goes through the cache: 159 when there is
// none, 6 on an exception after the start. Other types are read directly; a reply with
// fewer bytes fills only the start of the buffer. Throws MemoryInterrupted for a flash
// page size of 0.
AgentStatus ReadMemoryBlock(const MemoryRequest& request);

// Writes request.length bytes from request.buffer. Flash (0xB0) and EEPROM (0xB1) become a
// read-modify-write of every page the request touches, and the first failure ends it;
// written flash pages are left invalid in the cache. 159 for flash without a cache. Other
// types (0xA0 included) are written directly. Throws MemoryInterrupted for a page size
// of 0 and for an exception inside a paged write.
AgentStatus WriteMemoryBlock(const MemoryRequest& request);

// One whole page each (page sizes from the stored device descriptor); buffer and data hold
// at least one page. A page read must deliver the whole page. Exceptions give 9 and
// "Unknown Error\r\n".
AgentStatus ReadFlashPage(uint32_t page, std::span<uint8_t> buffer, uint8_t type);
AgentStatus WriteFlashPage(uint32_t page, std::span<const uint8_t> data);
AgentStatus ReadEEPROMPage(uint32_t page, std::span<uint8_t> buffer);
AgentStatus WriteEEPROMPage(uint32_t page, std::span<const uint8_t> data);

// Marks every cached flash page invalid; nothing when there is no cache.
void InvalidateFlashPageCache();

}  // namespace mkii
