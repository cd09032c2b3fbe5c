// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// mkii gdbserver: loads the agent, connects to the emulator for one part and serves gdb's
// remote protocol over TCP, one client at a time.

#include <string>

#include "tools/gdbserver/server_options.h"

namespace mkii::gdb {

// The agent for a server run from program: installedRelative (a path from the program's
// folder) when that file exists, else buildTree.
std::string DefaultAgentPath(const std::string& installedRelative, const std::string& buildTree);

// Serves until Ctrl-C or SIGTERM (or the first client's end with once); the exit status.
int RunGdbServer(const ServerOptions& options);

}  // namespace mkii::gdb
