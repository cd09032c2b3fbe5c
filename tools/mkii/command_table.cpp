// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/command_table.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "tools/mkii/commands/commands.h"
#include "tools/mkii/help_format.h"
#include "tools/mkii/info_operation.h"

namespace mkii::cli {
namespace {

constexpr std::string_view kOutputOptions[] = {"--json", "--quiet"};
constexpr std::string_view kListOptions[] = {"--sim", "--usb", "--json", "--quiet"};
constexpr std::string_view kSimulatorOptions[] = {"--sim", "--json", "--quiet"};
constexpr std::string_view kDoctorOptions[] = {"--sim", "--usb", "--trace", "--json", "--quiet", "--verbose"};
constexpr std::string_view kGdbServerOptions[] = {"--sim",        "--usb",       "--device",
                                                  "--jtag-clock", "--isp-clock", "--target-clock",
                                                  "--trace",      "--force",     "--allow-lockout"};
constexpr std::string_view kFusesDecodeOptions[] = {"--device", "--json", "--quiet"};
#ifndef _WIN32
constexpr std::string_view kRunOptions[] = {"--sim",       "--usb",          "--device",       "--jtag-clock",
                                            "--isp-clock", "--target-clock", "--trace",        "--json",
                                            "--quiet",     "--force",        "--allow-lockout"};
#endif

// The fuses' actions and the lock byte's say the same.
constexpr char kBitsReadHelp[] = "read and decode (the default); FILE: also into a .hex or .bin file";
constexpr char kBitsWriteHelp[] = "write the given values, then read them back and compare";
constexpr char kBitsVerifyHelp[] = "compare with the given values";

void RunInfo(const Arguments&, const OperationContext& context, const Inputs&) { ShowInfo(context); }
void RunErase(const Arguments&, const OperationContext& context, const Inputs&) { EraseTarget(context); }
void RunReset(const Arguments&, const OperationContext& context, const Inputs&) { ResetAndRunTarget(context); }
void Parts(const Arguments&, Output& output) { ListParts(output); }
void EraseOptions(CLI::App& command, Arguments& arguments) { AddDryRun(command, arguments.dryRun); }

// In the order of the help page.
const Command kCommands[] = {
    {"list", "the attached emulators (serial number, firmware); with --sim the simulated one", RunList, nullptr,
     nullptr, kListOptions},
    {"parts", "list every known part with its sizes and signature (no emulator needed)", Parts, nullptr, nullptr,
     kOutputOptions},
    {"info", "emulator, part, signature, JTAG ID, voltage, fuses and lock byte", SessionHandler{nullptr, RunInfo}},
    {"erase", "erase the chip (flash, EEPROM unless EESAVE, lock bits)", SessionHandler{nullptr, RunErase},
     EraseOptions},
    {"reset", "reset the target and let it run", SessionHandler{nullptr, RunReset}},
    {"program",
     "erase the chip, program the fuses, flash and EEPROM, then the lock byte, each verified; an ELF file gives every "
     "memory it holds (.eeprom, .fuse, .lock sections)",
     SessionHandler{ProgramInputs, RunProgram}, ProgramOptions, CheckProgramLine},
    {"verify",
     "compare the chip with a file: every memory an ELF file holds (flash, EEPROM, fuses, lock byte), as program "
     "writes them; from another file the flash",
     SessionHandler{VerifyInputs, RunVerify}, VerifyOptions},
    {"read",
     "read flash or EEPROM into a file, or with - to standard output; ADDR:LEN: a hex dump of so many bytes of flash, "
     "EEPROM or SRAM, to standard output unless FILE is given",
     SessionHandler{ReadInputs, RunRead}, ReadOptions, CheckReadLine, kEveryGlobalOption, true},
    {"write", "write single EEPROM bytes from ADDR on, then read them back and compare",
     SessionHandler{WriteInputs, RunWrite}, WriteOptions},
    {"fuses", "read, write or verify the fuse bytes, or set fields by name", ActionGroup{"read"}},
    {"fuses read", kBitsReadHelp, SessionHandler{BitsReadInputs, RunFusesRead}, BitsReadOptions, nullptr,
     kEveryGlobalOption, true},
    {"fuses write", kBitsWriteHelp, SessionHandler{FuseValueInputs, RunFusesWrite}, FusesWriteOptions,
     CheckValuesGiven},
    {"fuses verify", kBitsVerifyHelp, SessionHandler{FuseValueInputs, RunFusesVerify}, FusesVerifyOptions,
     CheckValuesGiven},
    {"fuses set", "write fuse fields by name, the others unchanged (JTAGEN=0 OCDEN=0)",
     SessionHandler{FusesSetInputs, RunFusesSet}, FusesSetOptions},
    {"fuses decode", "decode fuse values for the --device part, with no chip", DecodeNamedFuses, FusesDecodeOptions,
     nullptr, kFusesDecodeOptions},
    {"lock", "read, write or verify the lock byte", ActionGroup{"read"}},
    {"lock read", kBitsReadHelp, SessionHandler{BitsReadInputs, RunLockRead}, BitsReadOptions, nullptr,
     kEveryGlobalOption, true},
    {"lock write", kBitsWriteHelp, SessionHandler{LockValueInputs, RunLockWrite}, LockWriteOptions, CheckValuesGiven},
    {"lock verify", kBitsVerifyHelp, SessionHandler{LockValueInputs, RunLockVerify}, LockVerifyOptions,
     CheckValuesGiven},
    {"factory-reset",
     "with --sim: put the simulated chip back in its factory state (erased, factory fuses and lock), which also ends "
     "a lock-out",
     FactoryResetSimulatedChip, nullptr, nullptr, kSimulatorOptions},
    {"power-cycle",
     "with --sim: switch the simulated target's power off and on again, as a part needs after DWEN was programmed "
     "(the board keeps its power from one run to the next otherwise)",
     PowerCycleSimulatedTarget, nullptr, nullptr, kSimulatorOptions},
    {"doctor",
     "check the protocol facts on the emulator (changing nothing kept: the mode and clock are set back), print each "
     "as confirmed, contradicted or not checkable here, and record the exchange in a trace file for a report; --isp "
     "also checks ISP on a part that answers",
     RunDoctorCommand, DoctorCommandOptions, CheckDoctorLine, kDoctorOptions},
    {"gdbserver",
     "serve gdb's remote protocol on TCP (avr-gdb: target remote :4242); -B KHZ sets the debug clock, which must be "
     "below a quarter of the target's clock (default: chosen from the part's fuses)",
     ServeGdb, GdbServerOptions, nullptr, kGdbServerOptions},
#ifndef _WIN32
    {"run",
     "program an ELF file, reset the target and run it, showing its output, until it calls exit (the exit status is "
     "its exit code), reaches an --until symbol or the --timeout runs out (exit status 124). Output: with --sim the "
     "target's USART0; on any target what it writes to the buffer of mkii/run_log.h",
     RunFirmware, RunOptions, nullptr, kRunOptions},
#endif
};

const Command& Entry(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return command;
  }
  throw std::logic_error("no command " + std::string(name) + " in the table");
}

void Choose(Arguments& arguments, const Command& command) {
  arguments.chosen = &command;
  arguments.command = command.name;
}

void AddCommand(CLI::App& app, Arguments& arguments, const Command& entry) {
  const size_t space = entry.name.find(' ');
  CLI::App* parent =
      space == std::string_view::npos ? &app : app.get_subcommand(std::string(entry.name.substr(0, space)));
  CLI::App* command = parent->add_subcommand(std::string(entry.name.substr(space + 1)), std::string(entry.help));
  if (const auto* group = std::get_if<ActionGroup>(&entry.handler)) {
    command->require_subcommand(0, 1);
    const Command& byDefault = Entry(std::string(entry.name) + " " + std::string(group->byDefault));
    command->callback([&arguments, command, &byDefault] {
      if (command->get_subcommands().empty()) Choose(arguments, byDefault);
    });
  } else {
    command->callback([&arguments, command, &entry] {
      if (entry.check) entry.check(*command, arguments);
      Choose(arguments, entry);
    });
  }
  if (entry.options) entry.options(*command, arguments);
}

}  // namespace

void AddCommands(CLI::App& app, Arguments& arguments) {
  app.require_subcommand(0, 1);
  for (const Command& entry : kCommands) AddCommand(app, arguments, entry);
}

// Each command's help ends with the global options it takes (before or after its name).
void AddGlobalOptionsToHelp(CLI::App& app) {
  const std::string footer = app.get_footer();
  for (const Command& entry : kCommands) {
    const size_t space = entry.name.find(' ');
    CLI::App* command = app.get_subcommand(std::string(entry.name.substr(0, space)));
    if (space != std::string_view::npos) command = command->get_subcommand(std::string(entry.name.substr(space + 1)));
    command
        ->footer("Global options (before or after the command):\n" +
                 OptionLines(app, std::vector<std::string>(entry.globals.begin(), entry.globals.end())) + "\n" + footer)
        ->group(space == std::string_view::npos ? "Commands" : "Actions");
  }
}

}  // namespace mkii::cli
