// SPDX-License-Identifier: GPL-3.0-or-later
// mkii: programs and reads AVR parts through a JTAGICE mkII (or the simulated one) from a
// shell or a build script, on the agent's own core.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/protocol_trace.h"
#include "link/usb_access.h"
#include "sim/emulator/bench.h"
#ifndef _WIN32  // gdbserver: sockets and dlopen
#include "tools/gdbserver/gdb_server.h"
#endif
#include "tools/mkii/cli_error.h"
#include "tools/mkii/console.h"
#include "tools/mkii/emulator_list.h"
#include "tools/mkii/host_reports.h"
#include "tools/mkii/image.h"
#include "tools/mkii/interrupt.h"
#include "tools/mkii/link_environment.h"
#include "tools/mkii/operations.h"
#include "tools/mkii/output.h"
#include "tools/mkii/programming_session.h"
#include "tools/mkii/text.h"
#include "tools/mkii/trace_summary.h"
#include "tools/mkii/values.h"

namespace mkii::cli {
namespace {

constexpr char kVersion[] = "0.1.0";
#ifdef _WIN32
constexpr char kCommands[] = "list, info, erase, program, verify, read, fuses, lock";
#else
constexpr char kCommands[] = "list, info, erase, program, verify, read, fuses, lock, gdbserver";
#endif

struct Arguments {
  bool sim = false;
  bool usb = false;       // --usb, with or without a serial number
  std::string usbSerial;  // --usb=SERIAL
  std::string device;
  std::string trace;
  std::string jtagClock;  // kHz
  bool json = false;
  bool quiet = false;
  bool force = false;
  int verbosity = 0;

  std::string command;  // "program", "fuses write", ...
  bool flash = false;
  bool flashOnly = false;
  bool eeprom = false;
  bool fuses = false;
  bool lock = false;
  bool noErase = false;
  bool noVerify = false;
  std::vector<std::string> files;  // program: FILE [EEPROM_FILE]; others: at most one
  std::string valuesFile;          // fuses and lock write/verify: --file
  std::string format;              // read: --format
  std::vector<std::string> values;

#ifndef _WIN32
  uint16_t port = 4242;  // gdbserver
  std::string listen;
  bool once = false;
  std::string agent = MKII_DEFAULT_AGENT;
#endif

  ImageMemory Memory() const { return eeprom ? ImageMemory::Eeprom : ImageMemory::Flash; }
  std::string File() const { return files.empty() ? std::string() : files[0]; }
  // Where read puts its results: standard output, when the data goes there.
  bool DataOnStandardOutput() const { return File() == "-" && command.find("read") != std::string::npos; }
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
  CLI::App* read = group->add_subcommand("read", "read and decode (the default); FILE: also into a .hex or .bin file");
  read->add_option("FILE", arguments.files, "a .hex or .bin file, or - for standard output")->expected(0, 1);
  read->add_option("--format", arguments.format, "hex or bin (default: from FILE's name)")->type_name("hex|bin");
  read->callback([&arguments, name] { arguments.command = name + " read"; });
  for (const char* action : {"write", "verify"}) {
    CLI::App* command = group->add_subcommand(action, std::string(action) + " the given values");
    CLI::Option* values = command->add_option(valueName, arguments.values, std::string("values: ") + kNumberHelp)
                              ->expected(valuesMin, valuesMax);
    CLI::Option* file =
        command->add_option("--file", arguments.valuesFile, "the values from a .hex, .bin or .elf (." + name + ") file")
            ->type_name("FILE");
    values->excludes(file);
    command->callback([&arguments, name, action, command] {
      if (command->count("--file") == 0 && arguments.values.empty()) {
        throw CLI::ValidationError(name + " " + action, "give the values or --file FILE");
      }
      arguments.command = name + " " + action;
    });
  }
}

void AddCommands(CLI::App& app, Arguments& arguments) {
  app.require_subcommand(0, 1);
  const auto simple = [&](const char* name, const char* description) {
    CLI::App* command = app.add_subcommand(name, description);
    command->callback([&arguments, name] { arguments.command = name; });
    return command;
  };
  simple("list", "the attached emulators (serial number, firmware); with --sim the simulated one");
  simple("parts", "list every known part with its sizes and signature (no emulator needed)");
  simple("info", "emulator, part, signature, JTAG ID, voltage, fuses and lock byte");
  simple("erase", "erase the chip (flash, EEPROM unless EESAVE, lock bits)");
  CLI::App* program = simple("program",
                             "program flash (erased first), then EEPROM, fuses and lock byte, each verified; an ELF "
                             "file gives every memory it holds (.eeprom, .fuse, .lock sections)");
  program->add_flag("--flash", arguments.flash, "program the flash (picking memories: only those named)");
  program->add_flag("--flash-only", arguments.flashOnly, "program the flash and nothing else");
  program->add_flag("--eeprom", arguments.eeprom, "program the EEPROM (from EEPROM_FILE, else from FILE)");
  program->add_flag("--fuses", arguments.fuses, "program the fuses (from the ELF file's .fuse section)");
  program->add_flag("--lock", arguments.lock, "program the lock byte (from the ELF file's .lock section)");
  program->add_flag("--no-erase", arguments.noErase, "do not erase the chip before programming flash");
  program->add_flag("--no-verify", arguments.noVerify, "do not read back and compare");
  program->add_option("FILE", arguments.files, ".hex, .eep, .ihx, .bin or .elf; EEPROM_FILE: the EEPROM's")
      ->required()
      ->expected(1, 2)
      ->type_name("FILE [EEPROM_FILE]");
  CLI::App* verify = simple("verify", "compare flash or EEPROM with a file");
  verify->add_flag("--eeprom", arguments.eeprom, "verify the EEPROM");
  verify->add_option("FILE", arguments.files, ".hex, .eep, .ihx, .bin or .elf")->required()->expected(1);
  CLI::App* read = simple("read", "read flash or EEPROM into a file, or with - to standard output");
  read->add_flag("--eeprom", arguments.eeprom, "read the EEPROM");
  read->add_option("--format", arguments.format, "hex or bin (default: from FILE's name; hex for -)")
      ->type_name("hex|bin");
  read->add_option("FILE", arguments.files, ".hex, .eep, .ihx or .bin, or -")->required()->expected(1);
  AddFuseLikeCommand(app, arguments, "fuses", "LOW HIGH [EXT]", 2, 3, "read, write or verify the fuse bytes");
  AddFuseLikeCommand(app, arguments, "lock", "BYTE", 1, 1, "read, write or verify the lock byte");
  simple("factory-reset",
         "with --sim: put the simulated chip back in its factory state (erased, factory fuses and lock), "
         "which also ends a lock-out");
#ifndef _WIN32
  CLI::App* gdbserver = simple("gdbserver", "serve gdb's remote protocol on TCP (avr-gdb: target remote :4242)");
  gdbserver->add_option("--port", arguments.port, "TCP port; 0 picks a free one")->capture_default_str();
  gdbserver
      ->add_option("--listen", arguments.listen,
                   "listen on this address instead of 127.0.0.1 (whoever reaches it controls the target)")
      ->type_name("ADDR");
  gdbserver->add_flag("--once", arguments.once, "end when the first client leaves");
  gdbserver->add_option("--agent", arguments.agent, "the agent library to load")->capture_default_str();
#endif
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
  app.add_option("-B,--jtag-clock", arguments.jtagClock,
                 Format("JTAG clock in kHz (%s), default %u: right for a factory-fresh part at 1 MHz; at most a "
                        "quarter of the target's clock (2000 for a part at 8 MHz); %u to 6400",
                        kNumberHelp, kDefaultJtagClockKhz, kSlowestJtagClockKhz))
      ->type_name("KHZ");
  app.add_option("--trace", arguments.trace, "append every USB transfer to FILE")->type_name("FILE");
  app.add_flag("--json", arguments.json, "print one JSON object with every operation's result");
  app.add_flag("--quiet,-q", arguments.quiet, "print nothing but errors");
  app.add_flag("-v,--verbose", arguments.verbosity, "-v: the session's steps; -vv: also a summary of the USB trace");
  app.add_flag("--force", arguments.force,
               "go on past a signature that does not match --device, and write fuse or lock values the lock-out "
               "guard refuses");
  app.set_version_flag("--version", std::string("mkii ") + kVersion);
  app.footer(std::string("Numbers: ") + kNumberHelp +
             " (0xE4, 0b11100100 and 228 are one value; a leading zero does not make octal).\n"
             "Ctrl-C stops after the current page, closes the session and says what the chip holds (exit 130).\n"
             "Exit status: 0 success, 1 target or link failure or a difference, 2 usage error or bad file.");
  app.fallthrough();
  return usb;
}

const DeviceProfile* NamedDevice(const std::string& name) {
  if (name.empty()) return nullptr;
  if (const DeviceProfile* profile = FindDeviceProfile(name)) return profile;
  throw UsageError("unknown part \"" + name + "\" (see mkii parts)");
}

uint32_t JtagClock(const std::string& text) {
  if (text.empty()) return kDefaultJtagClockKhz;
  const std::optional<uint64_t> kHz = ParseNumber(text, UINT32_MAX);
  if (!kHz || *kHz < kSlowestJtagClockKhz) {
    throw UsageError(
        Format("--jtag-clock %s: a clock in kHz from %u (%s)", text.c_str(), kSlowestJtagClockKhz, kNumberHelp));
  }
  return static_cast<uint32_t>(*kHz);
}

// Fuse or lock values from a file: consecutive bytes from address 0.
std::vector<uint8_t> ValuesFromFile(const std::string& path, ImageMemory memory) {
  const MemoryImage image = LoadImage(path, memory);
  std::vector<uint8_t> bytes;
  for (uint32_t address = 0; address < image.End(); ++address) {
    const std::optional<uint8_t> byte = image.ByteAt(address);
    if (!byte) throw UsageError(Format("%s: no value at address %u", path.c_str(), address));
    bytes.push_back(*byte);
  }
  return bytes;
}

// Where fuse values from a file come from, for messages.
std::string FuseSource(const std::string& path) { return IsElfFile(path) ? path + "'s .fuse section" : path; }

std::optional<ProgramPlan::File> PlanFile(const std::string& path, ImageMemory memory, bool required) {
  std::optional<MemoryImage> image = required ? LoadImage(path, memory) : LoadImageIfPresent(path, memory);
  if (!image) return std::nullopt;
  return ProgramPlan::File{std::move(*image), path};
}

// Without memory options: an ELF file gives every memory it holds, another file the flash
// (and a second file the EEPROM). With them: the memories named.
ProgramPlan PlanProgram(const Arguments& arguments) {
  const std::string& file = arguments.files.at(0);
  const std::string eepromFile = arguments.files.size() > 1 ? arguments.files[1] : "";
  if (arguments.flashOnly && (arguments.eeprom || arguments.fuses || arguments.lock || !eepromFile.empty())) {
    throw UsageError("--flash-only programs nothing but the flash: drop the other memories");
  }
  const bool picked = arguments.flash || arguments.flashOnly || arguments.eeprom || arguments.fuses || arguments.lock;
  const bool elf = IsElfFile(file);
  if (picked && (arguments.fuses || arguments.lock) && !elf) {
    throw UsageError(file +
                     ": fuses and lock byte come from an ELF file's .fuse and .lock sections (or use mkii "
                     "fuses write and mkii lock write)");
  }
  ProgramPlan plan;
  plan.erase = !arguments.noErase;
  plan.verify = !arguments.noVerify;
  const bool eepromOnlyFile = picked && arguments.eeprom && !arguments.flash && eepromFile.empty();
  if (picked ? (arguments.flash || arguments.flashOnly) : true) {
    plan.flash = PlanFile(file, ImageMemory::Flash, true);
  }
  if (!eepromFile.empty()) {
    plan.eeprom = PlanFile(eepromFile, ImageMemory::Eeprom, true);
  } else if (picked ? arguments.eeprom : elf) {
    plan.eeprom = PlanFile(file, ImageMemory::Eeprom, picked);
  }
  if (eepromOnlyFile) plan.flash.reset();
  if (picked ? arguments.fuses : elf) {
    if (picked || LoadImageIfPresent(file, ImageMemory::Fuses)) {
      plan.fuses = ValuesFromFile(file, ImageMemory::Fuses);
      plan.fusesSource = FuseSource(file);
    }
  }
  if (picked ? arguments.lock : elf) {
    if (picked || LoadImageIfPresent(file, ImageMemory::Lock)) {
      const std::vector<uint8_t> lock = ValuesFromFile(file, ImageMemory::Lock);
      if (lock.size() != 1) throw UsageError(file + ": the .lock section must hold one byte");
      plan.lock = lock[0];
    }
  }
  return plan;
}

// What a run reads before it touches the target: a mistake in them must not reach it.
struct Inputs {
  ProgramPlan plan;
  std::optional<MemoryImage> image;  // verify
  std::vector<uint8_t> values;       // fuses and lock write and verify
  std::optional<OutputFile> output;  // read, fuses read, lock read
  FileFormat format = FileFormat::IntelHex;
};

Inputs ReadInputs(const Arguments& arguments, std::FILE* standardOutput) {
  Inputs inputs;
  const std::string& command = arguments.command;
  const bool lockCommand = command.starts_with("lock");
  if (command == "program") inputs.plan = PlanProgram(arguments);
  if (command == "verify") inputs.image = LoadImage(arguments.File(), arguments.Memory());
  if (command.ends_with(" write") || command.ends_with(" verify")) {
    inputs.values = arguments.valuesFile.empty()
                        ? ParseBytes(arguments.values)
                        : ValuesFromFile(arguments.valuesFile, lockCommand ? ImageMemory::Lock : ImageMemory::Fuses);
    if (lockCommand && inputs.values.size() != 1) throw UsageError(arguments.valuesFile + ": one lock byte expected");
  }
  if (command.ends_with("read") && !arguments.files.empty()) {
    inputs.format = OutputFormat(arguments.File(), arguments.format);
    inputs.output.emplace(arguments.File(), standardOutput);
    inputs.output->CheckDestination();
  }
  return inputs;
}

void Dispatch(const Arguments& arguments, const OperationContext& context, const Inputs& inputs) {
  const std::string& command = arguments.command;
  const OutputFile* file = inputs.output ? &*inputs.output : nullptr;
  if (command == "info") return ShowInfo(context);
  if (command == "erase") return EraseTarget(context);
  if (command == "program") return ProgramTarget(context, inputs.plan);
  if (command == "verify") return VerifyTarget(context, *inputs.image, arguments.File(), arguments.Memory());
  if (command == "read") return ReadTarget(context, *file, inputs.format, arguments.Memory());
  if (command == "fuses read") return ReadFuses(context, file, inputs.format);
  const std::string source = arguments.valuesFile.empty() ? std::string() : FuseSource(arguments.valuesFile);
  if (command == "fuses write") return WriteFuses(context, inputs.values, source);
  if (command == "fuses verify") return VerifyFuses(context, inputs.values, source);
  if (command == "lock read") return ReadLock(context, file, inputs.format);
  if (command == "lock write") return WriteLock(context, inputs.values.at(0));
  if (command == "lock verify") return VerifyLock(context, inputs.values.at(0));
  throw UsageError("unknown command \"" + command + "\"");
}

// An ELF built for another part is refused, unless forced; then it is a warning.
void CheckImagePart(const MemoryImage& image, const DeviceProfile& part, bool force, Output& output) {
  const auto mismatch = ImagePartMismatch(image, part);
  if (!mismatch) return;
  if (!force) throw UsageError("refusing to program: " + *mismatch + " (pass --force to program it anyway)");
  output.Warning(*mismatch);
}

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

// Needs no session: a locked-out chip can only be reached this way.
void FactoryResetSimulatedChip(const LinkEnvironment& environment, Output& output) {
  if (!environment.sim) throw UsageError("factory-reset resets the simulated chip: use it with --sim");
  auto& emulator = sim::Bench::Instance().Emulator();
  Json& record = output.Operation("factory-reset");
  if (!emulator.FactoryReset()) {
    throw TargetError("the simulated chip's state could not be saved to " + environment.simStatePath.string());
  }
  record.Set("ok", true);
  output.Line("Reset the simulated " + std::string(emulator.Profile().name) + " to its factory state: OK");
}

void RunSession(const Arguments& arguments, Output& output, HostReports& reports, const Inputs& inputs,
                const LinkEnvironment& environment) {
  SessionRequest request{NamedDevice(arguments.device), arguments.force, JtagClock(arguments.jtagClock),
                         [&output](const std::string& step) { output.Step(step); }};
  ProgrammingSession session(request);
  RecordSession(output, session);
  if (inputs.plan.flash) CheckImagePart(inputs.plan.flash->image, session.Part(), arguments.force, output);
  Dispatch(arguments, {session, output, reports, arguments.force, environment.sim}, inputs);
  if (const auto warning = session.Close()) output.Warning(*warning);
}

void Run(const Arguments& arguments, Output& output, HostReports& reports, std::FILE* standardOutput) {
  output.Run().Set("command", arguments.command);
  if (arguments.command == "parts") return ListParts(output);
  NamedDevice(arguments.device);
  JtagClock(arguments.jtagClock);
  const Inputs inputs = ReadInputs(arguments, standardOutput);
  const LinkEnvironment environment =
      PrepareLinkEnvironment({arguments.sim, arguments.usb, arguments.usbSerial, NamedDevice(arguments.device)});
  output.Run().Set("backend", environment.sim ? "sim" : usb::HardwareBackendName());
  if (environment.sim) {
    if (const std::string& problem = sim::Bench::Instance().Emulator().StateProblem(); !problem.empty()) {
      throw TargetError(problem);
    }
  }
  if (arguments.command == "factory-reset") return FactoryResetSimulatedChip(environment, output);
  if (arguments.command == "list") return ListEmulators(output, environment.sim);
  try {
    RunSession(arguments, output, reports, inputs, environment);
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

// -vv: the run's transfers go to a trace file (a temporary one without --trace) that is
// summed up at the end.
class TraceForSummary {
 public:
  explicit TraceForSummary(Arguments& arguments) : wanted_(arguments.verbosity >= 2) {
    if (wanted_ && arguments.trace.empty()) {
      std::string path = (std::filesystem::temp_directory_path() / "mkii-trace-XXXXXX").string();
      const int fd = mkstemp(path.data());
      if (fd < 0) {
        wanted_ = false;
      } else {
        close(fd);
        temporary_ = path;
        arguments.trace = path;
      }
    }
    path_ = arguments.trace;
    if (!path_.empty()) SetEnvironment(kTraceEnvironmentVariable, path_);
    if (std::ifstream existing{path_, std::ios::ate}) start_ = existing.tellg();
  }
  ~TraceForSummary() {
    if (!temporary_.empty()) std::filesystem::remove(temporary_, ignored_);
  }
  TraceForSummary(const TraceForSummary&) = delete;
  TraceForSummary& operator=(const TraceForSummary&) = delete;

  void Print() const {
    if (!wanted_) return;
    std::ifstream trace(path_);
    trace.seekg(start_);  // this run's lines only
    std::fprintf(stderr, "mkii: %s\n", SummariseTrace(trace).c_str());
  }

 private:
  bool wanted_;
  std::string path_;
  std::string temporary_;
  std::streamoff start_ = 0;
  std::error_code ignored_;
};

bool WantsJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--json") return true;
  }
  return false;
}

// CLI11's words for a mistake, said as what was wrong.
std::string UsageMessage(const CLI::ParseError& error) {
  const std::string text = error.what();
  for (const std::string_view start :
       {"The following arguments were not expected: ", "The following argument was not expected: "}) {
    if (text.starts_with(start)) {
      return "not understood: " + text.substr(start.size()) + " (commands: " + kCommands +
             "; options go before the command)";
    }
  }
  return text;
}

#ifndef _WIN32
// The GDB server loads the agent library as any debugger host does; it only needs the link
// configured for the library to pick up.
int ServeGdb(const Arguments& arguments) {
  try {
    const DeviceProfile* device = NamedDevice(arguments.device);
    if (!arguments.trace.empty()) setenv(kTraceEnvironmentVariable, arguments.trace.c_str(), 1);
    const LinkEnvironment environment =
        PrepareLinkEnvironment({arguments.sim, arguments.usb, arguments.usbSerial, device});
    gdb::ServerOptions options;
    options.agentPath = arguments.agent;
    options.part = device ? device : &DefaultDeviceProfile();
    if (!arguments.listen.empty()) options.listenAddress = arguments.listen;
    options.port = arguments.port;
    options.once = arguments.once;
    options.simulated = environment.sim;
    return gdb::RunGdbServer(options);
  } catch (const CliError& error) {
    std::fprintf(stderr, "mkii gdbserver: %s\n", error.what());
    return error.ExitStatus();
  }
}
#endif

int Main(int argc, char** argv) {
  Arguments arguments;
  CLI::App app("mkii: program AVR parts through a JTAGICE mkII emulator", "mkii");
  app.allow_windows_style_options(false);  // "/" starts a path, never an option
  const CLI::Option* usb = AddOptions(app, arguments);
  AddCommands(app, arguments);
  try {
    app.parse(argc, argv);
    arguments.usb = usb->count() > 0;
  } catch (const CLI::Success& done) {
    return app.exit(done);  // --help, --version
  } catch (const CLI::ParseError& error) {
    Output output(stdout, {WantsJson(argc, argv), false});
    return output.Finish(kExitUsage, UsageMessage(error) + " (see mkii --help)", {});
  }
  if (arguments.command.empty()) {
    if (argc == 1) {
      std::fputs(app.help().c_str(), stdout);
      return kExitOk;
    }
    Output output(stdout, {WantsJson(argc, argv), false});
    return output.Finish(
        kExitUsage, std::string("no command given: say what to do, one of ") + kCommands + " (see mkii --help)", {});
  }
#ifndef _WIN32
  if (arguments.command == "gdbserver") return ServeGdb(arguments);
#endif
  CatchInterrupts();
  const ResultsStream results;
  // With the data on standard output, everything else goes to standard error.
  Output output(arguments.DataOnStandardOutput() ? stderr : results.File(),
                {arguments.json, arguments.quiet, arguments.verbosity});
  const TraceForSummary trace(arguments);
  HostReports reports;
  int status = kExitOk;
  try {
    Run(arguments, output, reports, results.File());
    status = output.Finish(kExitOk, std::nullopt, {});
  } catch (const CliError& error) {
    status = output.Finish(error.ExitStatus(), error.what(), reports.Take());
  } catch (const std::exception& error) {
    status = output.Finish(kExitFailed, std::string("unexpected failure: ") + error.what(), reports.Take());
  }
  trace.Print();
  return status;
}

}  // namespace
}  // namespace mkii::cli

int main(int argc, char** argv) {
  mkii::cli::PrepareStandardStreams();
  try {
    std::vector<std::string> arguments = mkii::cli::CommandLineArguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return mkii::cli::Main(static_cast<int>(arguments.size()), pointers.data());
  } catch (...) {  // nothing may end the run without a word
    std::fputs("mkii: unexpected failure\n", stderr);
    return mkii::cli::kExitFailed;
  }
}
