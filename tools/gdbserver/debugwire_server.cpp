// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/gdbserver/debugwire_server.h"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "agent/debugwire_table.h"
#include "programming/break_journal.h"
#include "programming/debugwire_fuse.h"
#include "tools/gdbserver/chip_connect.h"
#include "tools/gdbserver/say.h"

namespace mkii::gdb {
namespace {

constexpr int kPowerCyclePollMs = 500;

bool Connect(const DebugAgentTable& agent, const DeviceProfile& part) {
  if (ConnectFor(agent, part) == 0) return true;
  agent.Disconnect();
  return false;
}

// What the chip holds after an ISP step failed (the target's power cycled meanwhile, say):
// ISP tells DWEN while debugWIRE does not hold the reset pin; debugWIRE answers only with
// DWEN programmed since the last power-up.
enum class ChipNow { DwenProgrammed, DwenUnprogrammed, DebugWireAnswers, Silent };

ChipNow LookAtChip(const DebugAgentTable& agent, const DeviceProfile& part, const ServerOptions& options, bool& quiet,
                   std::optional<Configuration>& read) {
  try {
    read = ReadConfigurationOverIsp(part, options.force, options.hints, options.ispClockKhz);
    return DwenProgrammed(part, *read) ? ChipNow::DwenProgrammed : ChipNow::DwenUnprogrammed;
  } catch (const std::exception&) {
    // ISP does not reach it: debugWIRE may hold the pin
  }
  quiet = true;
  const bool answers = Connect(agent, part);
  quiet = false;
  return answers ? ChipNow::DebugWireAnswers : ChipNow::Silent;
}

// debugWIRE did not answer: ISP says whether DWEN is off (and programs it when asked) or
// on, when only the power cycle is missing.
struct IspStart {
  std::optional<Configuration> known;  // the fuses as ISP read them
  bool connected = false;              // debugWIRE answers already: no power cycle to wait for
};

// DWEN's write or its read-back failed: the chip is looked at to say whether it was written.
IspStart AfterFailedDwenWrite(const DebugAgentTable& agent, const DeviceProfile& part, const ServerOptions& options,
                              const std::string& failure, bool& quiet) {
  const DebugWireHints& hints = options.debugWireHints;
  Say("programming DWEN over ISP failed (" + failure + "): looking at what the chip holds now");
  std::optional<Configuration> read;
  switch (LookAtChip(agent, part, options, quiet, read)) {
    case ChipNow::DwenProgrammed:
      Say("DWEN is programmed: the write was carried out before the failure");
      return {read, false};
    case ChipNow::DebugWireAnswers:
      Say("DWEN was written, and the target's power was cycled since: the target answers on debugWIRE");
      return {std::nullopt, true};
    case ChipNow::DwenUnprogrammed:
      throw std::runtime_error("DWEN is still unprogrammed: the write did not happen (" + failure +
                               "). The chip is as it was; " + hints.restart + " with --enable-debugwire again");
    case ChipNow::Silent:
      break;
  }
  throw std::runtime_error(
      "DWEN may have been written: the " + std::string(part.name) + " answers neither over ISP nor on debugWIRE now (" +
      failure + "). Check the target's power and wiring, switch its power off and on, and " + hints.restart +
      " again: it connects over debugWIRE if DWEN was written, and --enable-debugwire programs it if not");
}

IspStart StartOverIsp(const DebugAgentTable& agent, const DeviceProfile& part, const ServerOptions& options,
                      bool& quiet) {
  const DebugWireHints& hints = options.debugWireHints;
  Configuration found;
  try {
    found = ReadConfigurationOverIsp(part, options.force, options.hints, options.ispClockKhz);
  } catch (const std::exception& error) {
    throw std::runtime_error(
        "the " + std::string(part.name) + " answers neither on debugWIRE nor over ISP (" + error.what() +
        "). If DWEN was programmed since the target's last power-up, switch its power off and on again and " +
        hints.restart +
        " once more; else check the wiring, the target's power and the reset pin (a pull-up of 10 kOhm or more, "
        "no capacitor)");
  }
  if (DwenProgrammed(part, found)) return {found, false};
  if (!options.enableDebugWire) {
    throw std::runtime_error("debugWIRE is off on the " + std::string(part.name) +
                             " (DWEN unprogrammed): " + hints.restartEnablingDebugWire +
                             " to program DWEN over ISP. debugWIRE then holds the reset pin, and ISP is back after " +
                             hints.disable + ", or until the next power cycle after " + hints.end);
  }
  Configuration written;
  try {
    written = ProgramDwen(part, options.force, options.hints, options.ispClockKhz);
  } catch (const std::exception& error) {
    if (std::string_view(error.what()).starts_with("refusing")) throw;
    return AfterFailedDwenWrite(agent, part, options, error.what(), quiet);
  }
  Say("DWEN programmed over ISP");
  return {written, false};
}

void WaitForPowerCycle(const DebugAgentTable& agent, const DeviceProfile& part, const DebugWireHints& hints,
                       const StopWait& stopped, bool& quiet) {
  Say("switch the target's power off and on again: debugWIRE starts at its next power-up. Waiting for it "
      "(Ctrl-C gives up)");
  quiet = true;
  while (!Connect(agent, part)) {
    if (stopped(kPowerCyclePollMs)) {
      quiet = false;
      throw std::runtime_error(
          "gave up waiting for the power cycle; DWEN stays programmed, so debugWIRE holds the reset pin from the next "
          "power-up (" +
          hints.restart + " again then)");
    }
  }
  quiet = false;
  Say("the target answers on debugWIRE");
}

void RestoreLeftBreaks() {
  for (const std::string& line : RestoreJournaledBreaks()) Say(line);
}

std::unique_ptr<Target> StartDebugWire(const DebugAgentTable& agent, const ServerOptions& options,
                                       const StopWait& stopped, bool& quiet) {
  const DeviceProfile& part = *options.part;
  try {
    UseBreakJournal(std::make_unique<BreakJournal>(BreakJournal::DefaultPath()), part.name);
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string(error.what()) + ", where the breakpoint journal is kept");
  }
  std::optional<Configuration> known;
  // The first try's report lines guess at why debugWIRE is silent; ISP then tells.
  quiet = true;
  const bool answered = Connect(agent, part);
  quiet = false;
  if (!answered) {
    const IspStart start = StartOverIsp(agent, part, options, quiet);
    known = start.known;
    if (!start.connected) WaitForPowerCycle(agent, part, options.debugWireHints, stopped, quiet);
  }
  RestoreLeftBreaks();  // before anything else: the program must be whole before it runs
  auto target = std::make_unique<Target>(agent, part, options.allowLockout, options.force, kDebugWireWay);
  target->OnReconnect(RestoreLeftBreaks);
  target->UseFlashWear(
      std::make_unique<FlashWear>(FlashWear::DefaultPath(), std::string(part.name), SignedOnEmulator()));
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
  Say("debugWIRE: every breakpoint is a BREAK instruction written into flash (the part's one comparator serves the "
      "emulator's stepping), and each set and each removal erases and writes a flash page; no watchpoints (set "
      "can-use-hw-watchpoints 0 has gdb watch "
      "by single-stepping); fuses and lock bits need ISP");
  return target;
}

}  // namespace

bool ServesOverDebugWire(const ServerOptions& options) {
  return options.part != nullptr && !options.part->Has(kInterfaceJtag) && options.part->Has(kInterfaceDebugWire);
}

std::unique_ptr<Target> ConnectToTarget(const DebugAgentTable& agent, const ServerOptions& options,
                                        const StopWait& stopped, bool& quiet) {
  try {
    return ServesOverDebugWire(options) ? StartDebugWire(agent, options, stopped, quiet)
                                        : ConnectToChip(agent, options);
  } catch (const std::exception&) {
    agent.Disconnect();
    throw;
  }
}

void LeaveDebugWireAtEnd(Target& target, const ServerOptions& options) {
  if (target.EmulatorLost()) {
    Say("debugWIRE left as it is: the emulator is gone");
    if (const std::size_t left = JournaledBreaks(); left > 0) {
      Say("the breakpoint journal keeps the program's words under " + std::to_string(left) +
          " BREAK instruction(s) in flash: the next server start on this emulator puts them back");
    }
    return;
  }
  target.RemoveAllBreaks();
  if (LeaveDebugWire() == 0) {
    Say("left debugWIRE: ISP reaches the part until its next power cycle, when debugWIRE takes the reset pin again "
        "(DWEN stays programmed; " +
        options.debugWireHints.disable + " unprograms it)");
  } else {
    Say("could not leave debugWIRE: ISP reaches the part only once DWEN is unprogrammed by a debugger");
  }
}

namespace {

// What the chip holds once unprogramming DWEN failed, and what to do.
std::string AfterFailedDwenUnprogram(Target& target, const ServerOptions& options) {
  const DeviceProfile& part = target.Part();
  const std::string name(part.name);
  bool quiet = false;
  std::optional<Configuration> read;
  const ChipNow now = LookAtChip(target.Agent(), part, options, quiet, read);
  if (now == ChipNow::DebugWireAnswers) LeaveDebugWire();  // ISP's way back until the next power cycle
  target.Agent().Disconnect();
  switch (now) {
    case ChipNow::DwenUnprogrammed:
      return "DWEN reads unprogrammed now: the write was carried out, and ISP reaches the part for good";
    case ChipNow::DwenProgrammed:
      return "DWEN is still programmed. ISP reaches the part until its next power cycle: unprogram it now with mkii "
             "--device " +
             name +
             " fuses set DWEN=1, or start the server again and give monitor debugwire disable "
             "once more";
    case ChipNow::DebugWireAnswers:
      return "DWEN is still programmed, and the target's power was cycled: debugWIRE held the reset pin again, and "
             "ISP reaches the part only until its next power cycle. Unprogram DWEN now with mkii --device " +
             name + " fuses set DWEN=1, or start the server again and give monitor debugwire disable once more";
    case ChipNow::Silent:
      break;
  }
  return "DWEN may still be programmed: the " + name +
         " answers neither over ISP nor on debugWIRE now. Check the "
         "target's power and wiring, then start the server again (it connects over debugWIRE while DWEN is "
         "programmed) and give monitor debugwire disable once more";
}

}  // namespace

std::string DisableDebugWire(Target& target, const ServerOptions& options, bool& disabled) {
  target.RemoveAllBreaks();
  if (const AgentStatus status = LeaveDebugWire(); status != 0) {
    return "leaving debugWIRE failed (status " + std::to_string(status) + "); DWEN is unchanged\n";
  }
  disabled = true;
  target.Agent().Disconnect();
  try {
    UnprogramDwen(target.Part(), options.force, options.hints, options.ispClockKhz);
  } catch (const std::exception& error) {
    const std::string text = "unprogramming DWEN over ISP failed (" + std::string(error.what()) +
                             "): " + AfterFailedDwenUnprogram(target, options);
    Say(text);
    return text + "\nthe server ends\n";
  }
  Say("debugWIRE disabled: DWEN is unprogrammed");
  return "debugWIRE disabled: DWEN is unprogrammed, and ISP reaches the part for good; the server ends\n";
}

}  // namespace mkii::gdb
