// SPDX-License-Identifier: GPL-3.0-or-later
// Loads the agent library as a debugger host does and prints what GetYGR hands over.

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "mkii/debug_agent.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "libmkiiagent.so";
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "mkii-agent-info: cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  auto getYGR = reinterpret_cast<void (*)(DebugAgentTable*)>(dlsym(library, "GetYGR"));
  if (!getYGR) {
    std::fprintf(stderr, "mkii-agent-info: %s has no GetYGR\n", path);
    return 1;
  }
  DebugAgentTable table{};
  getYGR(&table);

  constexpr std::array<const char*, 16> kSlotNames = {
      "Connect",        "Disconnect",      "ReadMemory",    "WriteMemory",     "ReadRegisters", "WriteRegisters",
      "SetBreakpoint",  "ClearBreakpoint", "SetWatchpoint", "ClearWatchpoint", "Run",           "ReturnZero",
      "OpenToolWindow", "TargetControl",   "GetErrorText",  "DoNothing"};
  void* slots[16];
  std::memcpy(slots, &table.Connect, sizeof slots);
  std::printf("agent: %s\n", table.AgentName);
  for (size_t i = 0; i < kSlotNames.size(); ++i) {
    std::printf("slot %2zu  %-16s %s\n", i, kSlotNames[i], slots[i] ? "set" : "EMPTY");
  }
  std::printf("GetErrorText: %s\n", table.GetErrorText());
  dlclose(library);
  return 0;
}
