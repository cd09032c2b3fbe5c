// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The part a session serves and its JTAG session's start and end, shared by the server's
// JTAG and debugWIRE ways and by mkii run.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "devices/device_profiles.h"
#include "mkii/debug_agent.h"
#include "tools/gdbserver/server_options.h"

namespace mkii::gdb {

class Target;

// Connects the agent to the emulator for part; the agent's status.
AgentStatus ConnectFor(const DebugAgentTable& agent, const DeviceProfile& part);

// The part to serve: the one the chip's signature names, or the --device part, which must be
// the chip unless forced; nothing read serves only a forced --device part. Throws
// std::runtime_error saying why not.
const DeviceProfile& PartToServe(const ServerOptions& options, const std::optional<std::array<uint8_t, 3>>& signature);

// Connects over JTAG, reads the chip's signature and gives the part it is (connecting again
// for it when the first guess was another), its configuration read. Throws std::runtime_error.
std::unique_ptr<Target> ConnectToChip(const DebugAgentTable& agent, const ServerOptions& options);
// At the end of a JTAG session: OCDEN unprogrammed again, unless options.keepOcden.
void RestoreOnChipDebugging(Target& target, const ServerOptions& options);

}  // namespace mkii::gdb
