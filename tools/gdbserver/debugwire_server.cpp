// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/gdbserver/debugwire_server.h"

#include <cstdio>
#include <optional>
#include <stdexcept>

#include "tools/gdbserver/debugwire_agent.h"
#include "tools/gdbserver/debugwire_fuse.h"

namespace mkii::gdb {
namespace {

constexpr int kPowerCyclePollMs = 500;

void Say(const std::string& text) { std::fprintf(stderr, "mkii gdbserver: %s\n", text.c_str()); }

bool Connect(const DebugAgentTable& agent, const DeviceProfile& part) {
  const auto block = BuildDeviceDescriptorBlock(part);
  if (agent.Connect(block.data()) == 0) return true;
  agent.Disconnect();
  return false;
}

// debugWIRE did not answer: ISP says whether DWEN is off (and programs it when asked) or
// on, when only the power cycle is missing.
Configuration StartOverIsp(const DeviceProfile& part, const ServerOptions& options) {
  Configuration found;
  try {
    found = ReadConfigurationOverIsp(part, options.force);
  } catch (const std::exception& error) {
    throw std::runtime_error(
        "the " + std::string(part.name) + " answers neither on debugWIRE nor over ISP (" + error.what() +
        "). If DWEN was programmed since the target's last power-up, switch its power off and on again and start the "
        "server once more; else check the wiring, the target's power and the reset pin (a pull-up of 10 kOhm or more, "
        "no capacitor)");
  }
  if (DwenProgrammed(part, found)) return found;
  if (!options.enableDebugWire) {
    throw std::runtime_error(
        "debugWIRE is off on the " + std::string(part.name) +
        " (DWEN unprogrammed): start the server with --enable-debugwire to program DWEN over ISP. debugWIRE then "
        "holds the reset pin, and ISP is back after monitor debugwire disable, or until the next power cycle after the "
        "server ends");
  }
  Configuration written = ProgramDwen(part, options.force);
  Say("DWEN programmed over ISP");
  return written;
}

void WaitForPowerCycle(const DebugAgentTable& agent, const DeviceProfile& part, const StopWait& stopped, bool& quiet) {
  Say("switch the target's power off and on again: debugWIRE starts at its next power-up. Waiting for it "
      "(Ctrl-C gives up)");
  quiet = true;
  while (!Connect(agent, part)) {
    if (stopped(kPowerCyclePollMs)) {
      quiet = false;
      throw std::runtime_error(
          "gave up waiting for the power cycle; DWEN stays programmed, so debugWIRE holds the reset pin from the next "
          "power-up (start the server again then)");
    }
  }
  quiet = false;
  Say("the target answers on debugWIRE");
}

}  // namespace

bool ServesOverDebugWire(const ServerOptions& options) {
  return options.part != nullptr && !options.part->Has(kInterfaceJtag) && options.part->Has(kInterfaceDebugWire);
}

std::unique_ptr<Target> ConnectOverDebugWire(const DebugAgentTable& agent, const ServerOptions& options,
                                             const StopWait& stopped, bool& quiet) {
  const DeviceProfile& part = *options.part;
  std::optional<Configuration> known;
  // The first try's report lines guess at why debugWIRE is silent; ISP then tells.
  quiet = true;
  const bool answered = Connect(agent, part);
  quiet = false;
  if (!answered) {
    known = StartOverIsp(part, options);
    WaitForPowerCycle(agent, part, stopped, quiet);
  }
  auto target = std::make_unique<Target>(agent, part, options.allowLockout, options.force, DebugInterface::DebugWire);
  if (known) target->KnowConfiguration(*known);
  try {
    if (const AgentStatus status = target->ReadConfiguration(); status != 0) {
      const std::string problem = target->TakeProblem();
      throw std::runtime_error("cannot read the chip's signature over debugWIRE (status " + std::to_string(status) +
                               ")" + (problem.empty() ? "" : ": " + problem));
    }
    PartToServe(options, target->Config()->signature);  // the --device part, or why not
  } catch (const std::exception&) {
    LeaveDebugWire();  // a server that does not serve leaves ISP its way back
    throw;
  }
  Say("debugWIRE: one hardware breakpoint; further breakpoints are BREAK instructions written into flash (each set "
      "and each removal erases and writes a flash page); no watchpoints (set can-use-hw-watchpoints 0 has gdb watch "
      "by single-stepping); fuses and lock bits need ISP");
  return target;
}

std::unique_ptr<Target> ConnectToTarget(const DebugAgentTable& agent, const ServerOptions& options,
                                        const StopWait& stopped, bool& quiet) {
  try {
    return ServesOverDebugWire(options) ? ConnectOverDebugWire(agent, options, stopped, quiet)
                                        : ConnectToChip(agent, options);
  } catch (const std::exception&) {
    agent.Disconnect();
    throw;
  }
}

void LeaveDebugWireAtEnd(Target& target) {
  if (target.EmulatorLost()) {
    Say("debugWIRE left as it is: the emulator is gone");
    return;
  }
  target.RemoveAllBreaks();
  if (LeaveDebugWire() == 0) {
    Say("left debugWIRE: ISP reaches the part until its next power cycle, when debugWIRE takes the reset pin again "
        "(DWEN stays programmed; monitor debugwire disable unprograms it)");
  } else {
    Say("could not leave debugWIRE: ISP reaches the part only once DWEN is unprogrammed by a debugger");
  }
}

std::string DisableDebugWire(Target& target, const ServerOptions& options, bool& disabled) {
  target.RemoveAllBreaks();
  if (const AgentStatus status = LeaveDebugWire(); status != 0) {
    return "leaving debugWIRE failed (status " + std::to_string(status) + "); DWEN is unchanged\n";
  }
  disabled = true;
  target.Agent().Disconnect();
  try {
    UnprogramDwen(target.Part(), options.force);
  } catch (const std::exception& error) {
    return std::string("left debugWIRE until the next power cycle, but unprogramming DWEN over ISP failed: ") +
           error.what() + "\nthe server ends\n";
  }
  return "debugWIRE disabled: DWEN is unprogrammed, and ISP reaches the part for good; the server ends\n";
}

}  // namespace mkii::gdb
