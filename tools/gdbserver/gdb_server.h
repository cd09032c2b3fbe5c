// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// mkii gdbserver: loads the agent, connects to the emulator for one part and serves gdb's
// remote protocol over TCP, one client at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "devices/device_profiles.h"
#include "mkii/debug_agent.h"
#include "programming/programming_session.h"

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
  ToolHints hints;  // how the program that starts the server names its options, for the ISP messages
};

// The agent for a server run from program: installedRelative (a path from the program's
// folder) when that file exists, else buildTree.
std::string DefaultAgentPath(const std::string& installedRelative, const std::string& buildTree);

// The part to serve: the one the chip's signature names, or the --device part, which must be
// the chip unless forced; nothing read serves only a forced --device part. Throws
// std::runtime_error saying why not.
const DeviceProfile& PartToServe(const ServerOptions& options, const std::optional<std::array<uint8_t, 3>>& signature);

class Target;

// Connects over JTAG, reads the chip's signature and gives the part it is (connecting again
// for it when the first guess was another), its configuration read. Throws std::runtime_error.
std::unique_ptr<Target> ConnectToChip(const DebugAgentTable& agent, const ServerOptions& options);
// At the end of a JTAG session: OCDEN unprogrammed again, unless options.keepOcden.
void RestoreOnChipDebugging(Target& target, const ServerOptions& options);

// Serves until Ctrl-C or SIGTERM (or the first client's end with once); the exit status.
int RunGdbServer(const ServerOptions& options);

}  // namespace mkii::gdb
