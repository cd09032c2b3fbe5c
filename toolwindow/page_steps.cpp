// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/page_steps.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "agent/callbacks.h"
#include "agent/memory_read.h"
#include "commands/programming_mode.h"

namespace mkii {

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.pop_back();  // the terminating zero
  }
  va_end(args);
  return text;
}

bool EnterProgrammingModeLogged(MessageLog& log) {
  const bool entered = EnterProgrammingMode() == 0;
  log.AppendMessage(entered ? "Enter programming mode... OK!" : "Enter programming mode... Failed!");
  return entered;
}

const char* LeavingLine(bool succeeded) {
  return succeeded ? "Leaving programming mode... OK!" : "Leaving programming mode... Failed!";
}

void LeaveProgrammingModeLogged(MessageLog& log) { log.AppendMessage(LeavingLine(LeaveProgrammingMode() == 0)); }

AgentStatus ReadTargetMemory(uint32_t memoryType, std::span<uint8_t> destination) {
  return ReadMemoryInto(memoryType, 0, destination);
}

AgentStatus WriteTargetMemory(uint32_t memoryType, std::span<const uint8_t> source) {
  // The request's buffer is not const, though a write only reads it.
  std::vector<uint8_t> data(source.begin(), source.end());
  MemoryRequest request{memoryType, 0, data.data(), static_cast<uint32_t>(data.size()), nullptr};
  return WriteMemory(&request);
}

}  // namespace mkii
