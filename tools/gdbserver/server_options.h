// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the program that starts the server (mkii gdbserver, mkii run) asks of it.

#include <cstdint>
#include <optional>
#include <string>

#include "devices/device_profiles.h"
#include "programming/programming_session.h"

namespace mkii::gdb {

// How the program that starts the server names starting it anew, its end and the way out of
// debugWIRE, for the debugWIRE advice; mkii gdbserver's own by default.
struct DebugWireHints {
  std::string restart = "start the server";
  std::string restartEnablingDebugWire = "start the server with --enable-debugwire";
  std::string end = "the server ends";
  std::string disable = "monitor debugwire disable";
};

struct ServerOptions {
  std::string agentPath;
  const DeviceProfile* part = nullptr;  // nullptr: the part whose signature the chip holds
  bool force = false;                   // serve part even when the chip's signature names another
  bool allowLockout = false;            // write fuse and lock values the lock-out guard refuses
  bool keepOcden = false;               // leave OCDEN programmed at the end instead of restoring it
  bool enableDebugWire = false;         // program DWEN over ISP when debugWIRE is off
  std::optional<uint32_t> ispClockKhz;  // SCK for the DWEN steps over ISP; none: as fast as the part allows
  std::string listenAddress = "127.0.0.1";
  uint16_t port = 4242;  // 0: any free port (printed)
  bool once = false;     // end when the first client leaves
  bool simulated = false;
  ToolHints hints;  // how the program that starts the server names its options, for the ISP messages
  DebugWireHints debugWireHints;
};

}  // namespace mkii::gdb
