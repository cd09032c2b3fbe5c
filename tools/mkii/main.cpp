// SPDX-License-Identifier: GPL-3.0-or-later
// mkii: programs and reads AVR parts through a JTAGICE mkII (or the simulated one) from a
// shell or a build script, on the agent's own core.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/protocol_trace.h"
#include "link/usb_access.h"
#include "sim/bench.h"
#include "tools/mkii/cli_error.h"
#include "tools/mkii/host_reports.h"
#include "tools/mkii/image.h"
#include "tools/mkii/link_environment.h"
#include "tools/mkii/operations.h"
#include "tools/mkii/output.h"
#include "tools/mkii/programming_session.h"
#include "tools/mkii/text.h"

namespace mkii::cli {
namespace {

constexpr char kVersion[] = "0.1.0";

struct Arguments {
  bool sim = false;
  bool usb = false;       // --usb, with or without a serial number
  std::string usbSerial;  // --usb=SERIAL
  std::string device;
  std::string trace;
  bool json = false;
  bool quiet = false;
  bool force = false;

  std::string command;  // "program", "fuses write", ...
  bool eeprom = false;
  bool noErase = false;
  bool noVerify = false;
  std::string file;
  std::vector<std::string> values;

  ImageMemory Memory() const { return eeprom ? ImageMemory::Eeprom : ImageMemory::Flash; }
};

// Standard output carries results only: the link's own diagnostics, printed on standard
// output, are moved to standard error, and results go to a copy of the original.
class ResultsStream {
 public:
  ResultsStream() {
    std::fflush(stdout);
    const int copy = dup(STDOUT_FILENO);
    if (copy < 0) return;
    copy_.reset(fdopen(copy, "w"));
    if (!copy_) {
      close(copy);
      return;
    }
    dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  std::FILE* File() const { return copy_ ? copy_.get() : stdout; }

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, Closer> copy_;
};

void AddFuseLikeCommand(CLI::App& app, Arguments& arguments, const std::string& name, const std::string& valueName,
                        int valuesMin, int valuesMax, const std::string& description) {
  CLI::App* group = app.add_subcommand(name, description);
  group->require_subcommand(0, 1);
  group->callback([&arguments, group, name] {
    if (group->get_subcommands().empty()) arguments.command = name + " read";
  });
  group->add_subcommand("read", "read and decode (the default)")->callback([&arguments, name] {
    arguments.command = name + " read";
  });
  for (const char* action : {"write", "verify"}) {
    CLI::App* command = group->add_subcommand(action, std::string(action) + " the given values (hex, 0x optional)");
    command->add_option(valueName, arguments.values, "values in hex")->required()->expected(valuesMin, valuesMax);
    command->callback([&arguments, name, action] { arguments.command = name + " " + action; });
  }
}

void AddCommands(CLI::App& app, Arguments& arguments) {
  app.require_subcommand(1);
  const auto simple = [&](const char* name, const char* description) {
    CLI::App* command = app.add_subcommand(name, description);
    command->callback([&arguments, name] { arguments.command = name; });
    return command;
  };
  simple("info", "emulator, part, signature, JTAG ID, voltage, fuses and lock byte");
  simple("erase", "erase the chip (flash, EEPROM unless EESAVE, lock bits)");
  CLI::App* program = simple("program", "program flash (erased first) or EEPROM, then verify");
  program->add_flag("--eeprom", arguments.eeprom, "program the EEPROM instead of the flash");
  program->add_flag("--no-erase", arguments.noErase, "do not erase the chip before programming flash");
  program->add_flag("--no-verify", arguments.noVerify, "do not read back and compare");
  program->add_option("FILE", arguments.file, ".hex, .eep, .ihx, .bin or .elf")->required();
  CLI::App* verify = simple("verify", "compare flash or EEPROM with a file");
  verify->add_flag("--eeprom", arguments.eeprom, "verify the EEPROM");
  verify->add_option("FILE", arguments.file, ".hex, .eep, .ihx, .bin or .elf")->required();
  CLI::App* read = simple("read", "read flash or EEPROM into a file");
  read->add_flag("--eeprom", arguments.eeprom, "read the EEPROM");
  read->add_option("FILE", arguments.file, ".hex, .eep, .ihx or .bin")->required();
  AddFuseLikeCommand(app, arguments, "fuses", "LOW HIGH [EXT]", 2, 3, "read, write or verify the fuse bytes");
  AddFuseLikeCommand(app, arguments, "lock", "BYTE", 1, 1, "read, write or verify the lock byte");
  // `mkii gui` (the tool window on a real or simulated emulator) is added here.
}

// Returns the --usb option, whose count tells whether it was given.
CLI::Option* AddOptions(CLI::App& app, Arguments& arguments) {
  CLI::Option* sim = app.add_flag("--sim", arguments.sim, "use the simulated emulator (state kept between runs)");
  CLI::Option* usb =
      app.add_option("--usb", arguments.usbSerial, "use a USB emulator; =SERIAL picks one by serial number")
          ->expected(0, 1)
          ->type_name("[=SERIAL]");
  sim->excludes(usb);
  app.add_option("--device", arguments.device, "the part (default: detected from its JTAG ID and signature)")
      ->type_name("NAME");
  app.add_option("--trace", arguments.trace, "append every USB transfer to FILE")->type_name("FILE");
  app.add_flag("--json", arguments.json, "print one JSON object with every operation's result");
  app.add_flag("--quiet,-q", arguments.quiet, "print nothing but errors");
  app.add_flag("--force", arguments.force,
               "go on past a signature that does not match --device, and write fuse or lock values the lock-out "
               "guard refuses");
  app.set_version_flag("--version", std::string("mkii ") + kVersion);
  app.fallthrough();
  return usb;
}

const DeviceProfile* NamedDevice(const std::string& name) {
  if (name.empty()) return nullptr;
  if (const DeviceProfile* profile = FindDeviceProfile(name)) return profile;
  std::string known;
  for (const DeviceProfile& profile : AllDeviceProfiles())
    known += (known.empty() ? "" : ", ") + std::string(profile.name);
  throw UsageError("unknown part \"" + name + "\" (known: " + known + ")");
}

void Dispatch(const Arguments& arguments, const OperationContext& context, const std::optional<MemoryImage>& image,
              const std::vector<uint8_t>& values) {
  const std::string& command = arguments.command;
  if (command == "info") return ShowInfo(context);
  if (command == "erase") return EraseTarget(context);
  if (command == "program") {
    ProgramOptions options{arguments.Memory(), !arguments.noErase, !arguments.noVerify};
    return ProgramTarget(context, *image, arguments.file, options);
  }
  if (command == "verify") return VerifyTarget(context, *image, arguments.file, arguments.Memory());
  if (command == "read") return ReadTarget(context, arguments.file, arguments.Memory());
  if (command == "fuses read") return ReadFuses(context);
  if (command == "fuses write") return WriteFuses(context, values);
  if (command == "fuses verify") return VerifyFuses(context, values);
  if (command == "lock read") return ReadLock(context);
  if (command == "lock write") return WriteLock(context, values.at(0));
  if (command == "lock verify") return VerifyLock(context, values.at(0));
  throw UsageError("unknown command \"" + command + "\"");
}

void RecordSession(Output& output, const ProgrammingSession& session) {
  output.Run()
      .Set("part", session.Part().name)
      .Set("signature", HexBytes(session.Signature()))
      .Set("emulator_serial_number", session.Emulator().serialNumber);
  if (session.SignatureWarning()) output.Warning(*session.SignatureWarning());
}

// The simulated chip's memories must be on disk before the run counts as done.
void SaveSimulatedChip(const LinkEnvironment& environment) {
  if (!environment.sim || environment.simStatePath.empty()) return;
  if (!sim::Bench::Instance().Emulator().SaveState()) {
    throw TargetError("the simulated chip's state could not be saved to " + environment.simStatePath.string());
  }
}

void Run(const Arguments& arguments, Output& output, HostReports& reports) {
  output.Run().Set("command", arguments.command);
  const DeviceProfile* device = NamedDevice(arguments.device);
  // Files and values first: a mistake in them must not reach the target.
  std::optional<MemoryImage> image;
  if (arguments.command == "program" || arguments.command == "verify") {
    image = LoadImage(arguments.file, arguments.Memory());
  }
  if (arguments.command == "read") OutputFormat(arguments.file);
  const std::vector<uint8_t> values = ParseHexBytes(arguments.values);
  if (!arguments.trace.empty()) SetEnvironment(kTraceEnvironmentVariable, arguments.trace);
  const LinkEnvironment environment =
      PrepareLinkEnvironment({arguments.sim, arguments.usb, arguments.usbSerial, device});
  output.Run().Set("backend", environment.sim ? "sim" : usb::HardwareBackendName());
  {
    ProgrammingSession session({device, arguments.force});
    RecordSession(output, session);
    Dispatch(arguments, {session, output, reports, arguments.force, environment.sim}, image, values);
    if (const auto warning = session.Close()) output.Warning(*warning);
  }
  SaveSimulatedChip(environment);
}

bool WantsJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--json") return true;
  }
  return false;
}

int Main(int argc, char** argv) {
  Arguments arguments;
  CLI::App app("mkii: program AVR parts through a JTAGICE mkII emulator", "mkii");
  const CLI::Option* usb = AddOptions(app, arguments);
  AddCommands(app, arguments);
  try {
    app.parse(argc, argv);
    arguments.usb = usb->count() > 0;
  } catch (const CLI::Success& done) {
    return app.exit(done);  // --help, --version
  } catch (const CLI::ParseError& error) {
    Output output(stdout, {WantsJson(argc, argv), false});
    return output.Finish(kExitUsage, std::string(error.what()) + " (see mkii --help)", {});
  }
  const ResultsStream results;
  Output output(results.File(), {arguments.json, arguments.quiet});
  HostReports reports;
  try {
    Run(arguments, output, reports);
    return output.Finish(kExitOk, std::nullopt, {});
  } catch (const CliError& error) {
    return output.Finish(error.ExitStatus(), error.what(), reports.Take());
  } catch (const std::exception& error) {
    return output.Finish(kExitFailed, std::string("unexpected failure: ") + error.what(), reports.Take());
  }
}

}  // namespace
}  // namespace mkii::cli

int main(int argc, char** argv) {
  try {
    return mkii::cli::Main(argc, argv);
  } catch (...) {  // nothing may end the run without a word
    std::fputs("mkii: unexpected failure\n", stderr);
    return mkii::cli::kExitFailed;
  }
}
