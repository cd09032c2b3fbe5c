// SPDX-License-Identifier: GPL-3.0-or-later
// The commands on the emulator that open no session with the part: list, doctor, and the
// simulated chip's factory-reset and power-cycle.

#include <string>

#include "programming/cli_error.h"
#include "sim/emulator/bench.h"
#include "tools/mkii/commands/commands.h"
#include "tools/mkii/doctor.h"
#include "tools/mkii/emulator_list.h"
#include "tools/mkii/global_options.h"

namespace mkii::cli {

void RunList(const Arguments&, const LinkEnvironment& environment, Output& output) {
  ListEmulators(output, environment.sim);
}

namespace {

// The simulated chip's own commands need no session: a locked-out chip can only be reached
// this way. The change saves the chip's state.
void ChangeSimulatedChip(const LinkEnvironment& environment, Output& output, const std::string& command,
                         const std::string& withoutSim, bool (sim::SimulatedEmulator::*change)(),
                         const std::string& doneBefore, const std::string& doneAfter) {
  if (!environment.sim) throw UsageError(command + " " + withoutSim + ": use it with --sim");
  auto& emulator = sim::Bench::Instance().Emulator();
  Json& record = output.Operation(command);
  if (!(emulator.*change)()) {
    throw TargetError("the simulated chip's state could not be saved to " + environment.simStatePath.string());
  }
  record.Set("ok", true);
  output.Line(doneBefore + std::string(emulator.Profile().name) + doneAfter + ": OK");
}

}  // namespace

void FactoryResetSimulatedChip(const Arguments&, const LinkEnvironment& environment, Output& output) {
  ChangeSimulatedChip(environment, output, "factory-reset", "resets the simulated chip",
                      &sim::SimulatedEmulator::FactoryReset, "Reset the simulated ", " to its factory state");
}

void PowerCycleSimulatedTarget(const Arguments&, const LinkEnvironment& environment, Output& output) {
  ChangeSimulatedChip(environment, output, "power-cycle", "switches the simulated target's power",
                      &sim::SimulatedEmulator::CycleTargetPower, "Switched the simulated ", "'s power off and on");
}

void DoctorCommandOptions(CLI::App& doctor, Arguments& arguments) {
  doctor.add_flag("--debugwire", arguments.doctorDebugWire, "also check debugWIRE (a sync) on a part in debugWIRE");
}

// The exchange is recorded for a report in any case: in a trace file of its own unless --trace names one.
void CheckDoctorLine(const CLI::App&, Arguments& arguments) {
  if (arguments.trace.empty()) arguments.trace = DoctorTracePath();
}

void RunDoctorCommand(const Arguments& arguments, const LinkEnvironment&, Output& output) {
  const DeviceProfile* device = NamedDevice(arguments.device);
  const bool isp = arguments.isp || (device != nullptr && !device->Has(kInterfaceJtag));
  RunDoctor({isp, arguments.doctorDebugWire, arguments.trace}, output);
}

}  // namespace mkii::cli
