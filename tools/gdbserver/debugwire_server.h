// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The server's steps that debugWIRE adds: starting it (over ISP when asked, then waiting for
// the power cycle a real part needs), leaving it at the end so that ISP works again, and
// switching it off for good.

#include <functional>
#include <memory>
#include <string>

#include "tools/gdbserver/server_options.h"
#include "tools/gdbserver/target.h"

namespace mkii::gdb {

// True when a stop (Ctrl-C, SIGTERM) came within the milliseconds given.
using StopWait = std::function<bool(int milliseconds)>;

// Whether the server reaches the part over debugWIRE: a part without JTAG that has it.
bool ServesOverDebugWire(const ServerOptions& options);

// Connects over debugWIRE where the server reaches the part that way, or else over JTAG.
// Over debugWIRE, when the part does not answer, ISP tells why: with DWEN unprogrammed,
// --enable-debugwire programs it; with DWEN programmed, the power must be cycled. Then it
// waits for the power cycle, polling every half second, until it answers or a stop comes.
// quiet is set while the agent's report lines of the polls are unwanted. When it fails, the
// agent is disconnected and std::runtime_error says what failed and what to do.
std::unique_ptr<Target> ConnectToTarget(const DebugAgentTable& agent, const ServerOptions& options,
                                        const StopWait& stopped, bool& quiet);

// At the server's end: the emulator leaves debugWIRE, so ISP reaches the part until its next
// power cycle (DWEN stays programmed).
void LeaveDebugWireAtEnd(Target& target, const ServerOptions& options);

// monitor debugwire disable: leaves debugWIRE and unprograms DWEN over ISP. The text for gdb;
// disabled is set once debugWIRE was left, after which the server ends.
std::string DisableDebugWire(Target& target, const ServerOptions& options, bool& disabled);

}  // namespace mkii::gdb
