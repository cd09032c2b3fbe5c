// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/command_run.h"

#include <stdexcept>
#include <string>
#include <variant>

#include "link/usb_access.h"
#include "programming/cli_error.h"
#include "programming/programming_session.h"
#include "programming/text.h"
#include "sim/emulator/bench.h"
#include "tools/mkii/command_table.h"
#include "tools/mkii/global_options.h"
#include "tools/mkii/hardware_hint.h"
#include "tools/mkii/left_breaks.h"
#include "tools/mkii/link_environment.h"

namespace mkii::cli {
namespace {

void RecordSession(Output& output, const ProgrammingSession& session) {
  output.Run()
      .Set("part", session.Part().name)
      .Set("signature", HexBytes(session.Signature()))
      .Set("emulator_serial_number", session.Emulator().serialNumber);
  if (session.SignatureWarning()) output.Warning(*session.SignatureWarning());
}

// The simulated chip's memories must be on disk before the run counts as done, and also
// after a failed or interrupted run: a real chip keeps what was written.
void SaveSimulatedChip(const LinkEnvironment& environment) {
  if (!environment.sim || environment.simStatePath.empty()) return;
  if (!sim::Bench::Instance().Emulator().SaveState()) {
    throw TargetError("the simulated chip's state could not be saved to " + environment.simStatePath.string());
  }
}

void RunSession(const Arguments& arguments, const SessionHandler& handler, Output& output, HostReports& reports,
                const Inputs& inputs, const LinkEnvironment& environment) {
  SessionRequest request{NamedDevice(arguments.device), arguments.force, JtagClock(arguments.jtagClock),
                         [&output](const std::string& step) { output.Step(step); }};
  request.hints = MkiiHints();
  request.via = arguments.isp ? ProgrammingInterface::Isp : ProgrammingInterface::Jtag;
  request.ispClockKhz = IspClock(arguments.ispClock);
  request.raiseIspClock = arguments.ispClock.empty();
  const auto board = TargetClock(arguments.targetClock);
  request.targetClockHz = board ? board->hz : std::nullopt;
  request.crystalOnBoard = board && !board->hz;
  ProgrammingSession session(request);
  RecordSession(output, session);
  if (session.IspClockNote()) output.Line(*session.IspClockNote());
  if (!arguments.ispClock.empty() && session.Interface() == ProgrammingInterface::Jtag) {
    output.Warning("--isp-clock was not used: the " + std::string(session.Part().name) + " was reached over JTAG");
  }
  bool guardRefused = false;
  handler.run(arguments,
              {session, output, reports, arguments.allowLockout, environment.sim || environment.replayOfSim,
               arguments.dryRun, &guardRefused},
              inputs);
  if (session.IspClockWarning()) output.Warning(*session.IspClockWarning());
  if (const auto warning = session.Close()) output.Warning(*warning);
  if (guardRefused) throw UsageError("dry run, nothing written: the lock-out guard would refuse this run");
}

// The session, with the simulated chip saved whatever the end.
void RunSavingTheChip(const Arguments& arguments, const SessionHandler& handler, Output& output, HostReports& reports,
                      const Inputs& inputs, const LinkEnvironment& environment) {
  try {
    RunSession(arguments, handler, output, reports, inputs, environment);
    // What was shown is a factory-fresh chip's, not what the file kept: a script must tell.
    if (const std::string& problem = environment.sim ? sim::Bench::Instance().Emulator().StateLoadProblem() : "";
        !problem.empty()) {
      throw TargetError("the simulated chip started factory-fresh because its " + problem +
                        " (mkii --sim factory-reset replaces the file)");
    }
  } catch (...) {
    try {
      SaveSimulatedChip(environment);
    } catch (const CliError& error) {
      output.Warning(error.what());
    }
    throw;
  }
  SaveSimulatedChip(environment);
}

// Everything the command line names, checked before the emulator is touched.
void CheckOptions(const Arguments& arguments) {
  CheckInterfaceOptions(arguments);
  CheckTraceFile(arguments.trace);
  JtagClock(arguments.jtagClock);
  IspClock(arguments.ispClock);
  TargetClock(arguments.targetClock);
}

}  // namespace

void RunCommand(const Arguments& arguments, Output& output, HostReports& reports, std::FILE* standardOutput) {
  output.Run().Set("command", arguments.command);
  const Handler& handler = arguments.chosen->handler;
  if (const auto* offline = std::get_if<OfflineHandler>(&handler)) return (*offline)(arguments, output);
  CheckOptions(arguments);
  const auto* session = std::get_if<SessionHandler>(&handler);
  const Inputs inputs = session && session->read ? session->read(arguments, standardOutput) : Inputs{};
  const LinkEnvironment environment =
      PrepareLinkEnvironment({arguments.sim, arguments.usb, arguments.usbSerial, NamedDevice(arguments.device)});
  output.Run().Set("backend", environment.sim ? "sim" : usb::UsbBackendName());
  if (const auto left = LeftBreaksWarning(NamedDevice(arguments.device))) output.Warning(*left);
  if (environment.sim) {
    if (const std::string& problem = sim::Bench::Instance().Emulator().StateProblem(); !problem.empty()) {
      throw TargetError(problem);
    }
  }
  if (const auto* bench = std::get_if<BenchHandler>(&handler)) return (*bench)(arguments, environment, output);
  if (session == nullptr) throw std::logic_error(arguments.command + " has no handler for a run");
  RunSavingTheChip(arguments, *session, output, reports, inputs, environment);
}

}  // namespace mkii::cli
