// SPDX-License-Identifier: GPL-3.0-or-later
// gdbserver and run: the GDB server, and a firmware test through the same code.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "link/protocol_trace.h"
#include "platform/environment.h"
#include "platform/utf8_path.h"
#include "programming/cli_error.h"
#include "sim/chip/serial_port.h"
#include "tools/gdbserver/debugwire_server.h"
#include "tools/gdbserver/gdb_server.h"
#include "tools/mkii/commands/commands.h"
#include "tools/mkii/global_options.h"
#include "tools/mkii/hardware_hint.h"
#ifndef _WIN32
#include "tools/mkii/run_command.h"
#endif

namespace mkii::cli {
namespace {

std::string NotEmpty(const std::string& value) { return value.empty() ? "an empty value" : ""; }

// Over debugWIRE there is no JTAG clock and no OCDEN; --enable-debugwire needs a part that has it.
void CheckDebugWireOptions(const Arguments& arguments, const gdb::ServerOptions& options) {
  if (arguments.isp) {
    throw UsageError(
        "--isp does not apply to gdbserver: ISP programs but cannot debug; the server debugs over JTAG, "
        "or over debugWIRE for a part without JTAG (and uses ISP itself where debugWIRE needs it)");
  }
  if (gdb::ServesOverDebugWire(options)) {
    if (!arguments.jtagClock.empty()) {
      throw UsageError("-B sets the JTAG debug clock; over debugWIRE the speed follows the target's own clock");
    }
    if (arguments.keepOcden)
      throw UsageError("--keep-ocden is for JTAG parts; the " + std::string(options.part->name) +
                       " is debugged over debugWIRE");
  } else if (arguments.enableDebugWire) {
    throw UsageError(options.part == nullptr
                         ? "--enable-debugwire needs the part named with --device (a part without JTAG)"
                         : "the " + std::string(options.part->name) + " is debugged over " +
                               (options.part->Has(kInterfaceJtag) ? "JTAG" : "neither JTAG nor debugWIRE") +
                               ": --enable-debugwire is for parts that have debugWIRE and no JTAG");
  }
}

// The simulated target's USART0 files must be usable before the server serves: a session
// whose serial line silently goes nowhere is not what was asked for.
void CheckSerialFiles(const Arguments& arguments) {
  namespace fs = std::filesystem;
  std::error_code error;
  const std::string& output = arguments.serial;
  if (!output.empty() && output != "stdout" && output != "stderr" && output != "pty") {
    const fs::path path = Utf8Path(output);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (fs::is_directory(path, error)) throw UsageError("--serial " + output + ": a folder, not a file");
    if (!fs::is_directory(folder, error)) throw UsageError("--serial " + output + ": no folder " + Utf8Name(folder));
    CheckTraceFile(output, "--serial");
  }
  const std::string& input = arguments.serialInput;
  if (!input.empty()) {
    if (fs::is_directory(Utf8Path(input), error))
      throw UsageError("--serial-input " + input + ": a folder, not a file");
    if (!std::ifstream(Utf8Path(input)))
      throw UsageError("--serial-input " + input + ": cannot be read (" + std::strerror(errno) + ")");
  }
}

// The board's clock, for the debug clock's rule and the lock-out guard, which read it from the
// environment in this process and in the agent library alike.
void ExportTargetClock(const Arguments& arguments) {
  if (const auto board = TargetClock(arguments.targetClock)) {
    SetEnvironmentValue(kTargetClockEnvironmentVariable, board->hz ? std::to_string(*board->hz) + "Hz" : "crystal");
  }
}

// The server picks up the link, the clocks and the simulated target's serial line from the
// environment, in this process and in the agent library alike.
void ExportServerSettings(const Arguments& arguments) {
  if (!arguments.trace.empty()) SetEnvironmentValue(kTraceEnvironmentVariable, arguments.trace);
  // Read by the simulator as it starts: in the agent library over JTAG, in this process over debugWIRE.
  if (!arguments.serial.empty()) SetEnvironmentValue(sim::kSerialEnvironmentVariable, arguments.serial);
  if (!arguments.serialInput.empty()) SetEnvironmentValue(sim::kSerialInputEnvironmentVariable, arguments.serialInput);
  // -B here is the debug clock, which the agent's Connect sets.
  if (!arguments.jtagClock.empty()) {
    SetEnvironmentValue(kDebugClockEnvironmentVariable, std::to_string(JtagClock(arguments.jtagClock)));
  }
  ExportTargetClock(arguments);
}

}  // namespace

void GdbServerOptions(CLI::App& gdbserver, Arguments& arguments) {
  gdbserver.add_option("--port", arguments.port, "TCP port; 0 picks a free one")->capture_default_str()->type_name("N");
  gdbserver
      .add_option("--listen", arguments.listen,
                  "listen on this address instead of 127.0.0.1 (whoever reaches it controls the target)")
      ->type_name("ADDR");
  gdbserver.add_flag("--once", arguments.once, "end when the first client leaves");
  gdbserver
      .add_option("--serial", arguments.serial,
                  "with --sim: the target's USART0 output on standard output, standard error, a pseudo-terminal "
                  "(also its input; the name is printed) or appended to FILE")
      ->type_name("stdout|stderr|pty|FILE")
      ->check(CLI::Validator(NotEmpty, ""));
  gdbserver
      .add_option("--serial-input", arguments.serialInput, "with --sim: the target's USART0 receives FILE's bytes")
      ->type_name("FILE")
      ->check(CLI::Validator(NotEmpty, ""));
  gdbserver.add_option("--agent", arguments.agent, "the agent library to load")
      ->capture_default_str()
      ->type_name("LIB");
  gdbserver.add_flag("--keep-ocden", arguments.keepOcden,
                     "leave OCDEN programmed at the end (the debug system then draws power on the board)");
  gdbserver.add_flag("--enable-debugwire", arguments.enableDebugWire,
                     "for a part without JTAG: program DWEN over ISP when debugWIRE is off, then wait for the power "
                     "cycle the part needs (debugWIRE then holds the reset pin; monitor debugwire disable gives it "
                     "back to ISP)");
}

// Over JTAG the GDB server loads the agent library as any debugger host does; over debugWIRE,
// which the library leaves out, it serves through its own table in this process. Either way
// it only needs the link configured in the environment, where both pick it up.
int ServeGdb(const Arguments& arguments) {
  try {
    const DeviceProfile* device = NamedDevice(arguments.device);
    CheckTraceFile(arguments.trace);
    CheckSerialFiles(arguments);
    ExportServerSettings(arguments);
    const LinkEnvironment environment =
        PrepareLinkEnvironment({arguments.sim, arguments.usb, arguments.usbSerial, device});
    RequireUsableSimState(environment);
    if (!environment.sim && !(arguments.serial.empty() && arguments.serialInput.empty())) {
      throw UsageError("--serial and --serial-input connect the simulated target's USART0: use them with --sim");
    }
    gdb::ServerOptions options;
    options.agentPath = arguments.agent;
    options.part = device;
    options.force = arguments.force;
    options.allowLockout = arguments.allowLockout;
    options.keepOcden = arguments.keepOcden;
    options.enableDebugWire = arguments.enableDebugWire;
    if (!arguments.ispClock.empty()) options.ispClockKhz = IspClock(arguments.ispClock);
    CheckDebugWireOptions(arguments, options);
    if (!arguments.listen.empty()) options.listenAddress = arguments.listen;
    options.port = arguments.port;
    options.once = arguments.once;
    options.simulated = environment.sim;
    options.hints = MkiiHints("mkii gdbserver");
    return gdb::RunGdbServer(options);
  } catch (const CliError& error) {
    std::fprintf(stderr, "mkii gdbserver: %s\n", error.what());
    return error.ExitStatus();
  }
}

#ifndef _WIN32
void RunOptions(CLI::App& run, Arguments& arguments) { AddRunOptions(run, arguments.run); }

// -B is the debug clock here too.
int RunFirmware(const Arguments& arguments) {
  RunSettings settings{arguments.sim,   arguments.usb,   arguments.usbSerial, nullptr,
                       arguments.trace, std::nullopt,    arguments.force,     arguments.allowLockout,
                       arguments.json,  arguments.quiet, arguments.agent,     std::nullopt};
  try {
    settings.part = NamedDevice(arguments.device);
    if (!arguments.jtagClock.empty()) settings.debugClockKhz = JtagClock(arguments.jtagClock);
    if (!arguments.ispClock.empty()) settings.ispClockKhz = IspClock(arguments.ispClock);
    ExportTargetClock(arguments);
  } catch (const CliError& error) {
    Output output(stdout, {arguments.json, false});
    return output.Finish(error.ExitStatus(), error.what(), {});
  }
  return RunFirmwareCommand(settings, arguments.run);
}
#endif

}  // namespace mkii::cli
