// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// mkii gdbserver: loads the agent, connects to the emulator for one part and serves gdb's
// remote protocol over TCP, one client at a time.

#include <cstdint>
#include <string>

#include "devices/device_profiles.h"

namespace mkii::gdb {

struct ServerOptions {
  std::string agentPath;
  const DeviceProfile* part = nullptr;  // nullptr: the part whose signature the chip holds
  bool force = false;                   // serve part even when the chip's signature names another
  bool allowLockout = false;            // write fuse and lock values the lock-out guard refuses
  bool keepOcden = false;               // leave OCDEN programmed at the end instead of restoring it
  bool enableDebugWire = false;         // program DWEN over ISP when debugWIRE is off
  std::string listenAddress = "127.0.0.1";
  uint16_t port = 4242;  // 0: any free port (printed)
  bool once = false;     // end when the first client leaves
  bool simulated = false;
};

// The agent for a server run from program: installedRelative (a path from the program's
// folder) when that file exists, else buildTree.
std::string DefaultAgentPath(const std::string& installedRelative, const std::string& buildTree);

// Serves until Ctrl-C or SIGTERM (or the first client's end with once); the exit status.
int RunGdbServer(const ServerOptions& options);

}  // namespace mkii::gdb
