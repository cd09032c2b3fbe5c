// SPDX-License-Identifier: GPL-3.0-or-later
// mkii: programs and reads AVR parts through a JTAGICE mkII (or the simulated one) from a
// shell or a build script, on the agent's own core.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "link/protocol_trace.h"
#include "link/usb_access.h"
#include "platform/environment.h"
#include "platform/utf8_path.h"
#include "sim/chip/serial_port.h"
#include "sim/chip/target_model.h"
#include "sim/emulator/bench.h"
#include "tools/gdbserver/debugwire_server.h"
#include "tools/gdbserver/gdb_server.h"
#include "tools/mkii/avrdude_habits.h"
#include "tools/mkii/cli_error.h"
#include "tools/mkii/completion.h"
#include "tools/mkii/console.h"
#include "tools/mkii/doctor.h"
#include "tools/mkii/dump_operations.h"
#include "tools/mkii/emulator_list.h"
#include "tools/mkii/help_format.h"
#include "tools/mkii/host_reports.h"
#include "tools/mkii/image.h"
#include "tools/mkii/info_operation.h"
#include "tools/mkii/interrupt.h"
#include "tools/mkii/left_breaks.h"
#include "tools/mkii/link_environment.h"
#include "tools/mkii/operations.h"
#include "tools/mkii/output.h"
#include "tools/mkii/programming_session.h"
#ifndef _WIN32
#include "tools/mkii/run_command.h"
#endif
#include "tools/mkii/suggestion.h"
#include "tools/mkii/text.h"
#include "tools/mkii/trace_summary.h"
#include "tools/mkii/unknown_option.h"
#include "tools/mkii/values.h"

namespace mkii::cli {
namespace {

constexpr char kVersion[] = "0.1.0";

struct Arguments {
  bool sim = false;
  bool usb = false;       // --usb, with or without a serial number
  std::string usbSerial;  // --usb=SERIAL
  std::string device;
  std::string trace;
  std::string jtagClock;    // kHz
  bool isp = false;         // ISP instead of JTAG
  std::string ispClock;     // kHz
  std::string targetClock;  // a frequency with its unit: the board's clock
  bool json = false;
  bool quiet = false;
  bool force = false;         // past a signature that does not match
  bool allowLockout = false;  // past the lock-out guard
  int verbosity = 0;
  std::string completion;        // --completion bash|zsh
  bool doctorDebugWire = false;  // doctor --debugwire

  std::string command;  // "program", "fuses write", ...
  bool flash = false;
  bool flashOnly = false;
  bool eeprom = false;
  bool fuses = false;
  bool lock = false;
  bool noErase = false;
  bool noVerify = false;
  bool dryRun = false;             // program, erase, fuses write and set, lock write: show, write nothing
  std::string fuseValues;          // program --fuses LOW,HIGH[,EXT]
  std::string lockValue;           // program --lock BYTE
  bool sram = false;               // read --sram
  std::string range;               // read ADDR:LEN
  std::vector<std::string> files;  // program: FILE [EEPROM_FILE]; others: at most one
  std::string valuesFile;          // fuses and lock write/verify: --file
  std::string format;              // read: --format
  std::vector<std::string> values;
  std::array<std::string, 3> fuseBytes;  // fuses write --low, --high, --extended

  uint16_t port = 4242;  // gdbserver
  std::string listen;
  bool once = false;
  bool keepOcden = false;
  bool enableDebugWire = false;
  // The one installed beside the program, else this build tree's: what --help shows.
  std::string agent = gdb::DefaultAgentPath(MKII_INSTALLED_AGENT, MKII_DEFAULT_AGENT);
  std::string serial;       // the simulated target's USART0 output: stdout, stderr, pty or a file
  std::string serialInput;  // and a file it reads from
#ifndef _WIN32
  RunArguments run;
#endif

  ImageMemory Memory() const { return eeprom ? ImageMemory::Eeprom : ImageMemory::Flash; }
  // read as a hex dump: a range, SRAM, or --format dump.
  bool Dump() const { return command == "read" && (!range.empty() || sram || format == "dump"); }
  DumpMemory DumpedMemory() const { return sram ? DumpMemory::Sram : eeprom ? DumpMemory::Eeprom : DumpMemory::Flash; }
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

void AddDryRun(CLI::App& command, bool& dryRun) {
  command.add_flag("--dry-run", dryRun,
                   "show what would be written (memories and sizes, values decoded, what the lock-out guard says) "
                   "and write nothing");
}

void AddFuseLikeCommand(CLI::App& app, Arguments& arguments, const std::string& name, const std::string& valueName,
                        int valuesMin, int valuesMax, const std::string& description) {
  CLI::App* group = app.add_subcommand(name, description);
  group->require_subcommand(0, 1);
  group->callback([&arguments, group, name] {
    if (group->get_subcommands().empty()) arguments.command = name + " read";
  });
  CLI::App* read = group->add_subcommand("read", "read and decode (the default); FILE: also into a .hex or .bin file");
  read->add_option("FILE", arguments.files, "a .hex or .bin file, or - for standard output")
      ->expected(0, 1)
      ->type_name("FILE|-");
  read->add_option("--format", arguments.format, "hex or bin (default: from FILE's name)")->type_name("hex|bin");
  read->callback([&arguments, name] { arguments.command = name + " read"; });
  for (const std::string action : {"write", "verify"}) {
    CLI::App* command =
        group->add_subcommand(action, action == "write" ? "write the given values, then read them back and compare"
                                                        : "compare with the given values");
    CLI::Option* values = command->add_option("VALUES", arguments.values, std::string("values: ") + kNumberHelp)
                              ->expected(valuesMin, valuesMax)
                              ->type_name(valueName);
    CLI::Option* file =
        command->add_option("--file", arguments.valuesFile, "the values from a .hex, .bin or .elf (." + name + ") file")
            ->type_name("FILE");
    values->excludes(file);
    if (action == "write") AddDryRun(*command, arguments.dryRun);
    bool named = false;
    if (name == "fuses" && action == "write") {
      for (const auto& [option, index] : {std::pair{"--low", 0}, {"--high", 1}, {"--extended,--ext", 2}}) {
        CLI::Option* byte = command
                                ->add_option(option, arguments.fuseBytes.at(index),
                                             "this fuse byte alone; the others keep their values")
                                ->type_name("BYTE");
        byte->excludes(values)->excludes(file);
      }
      named = true;
    }
    const std::string usage =
        named ? "give the values, --file FILE, or --low, --high or --extended BYTE" : "give the values or --file FILE";
    command->callback([&arguments, name, action, command, usage] {
      const bool anyNamed =
          std::ranges::any_of(arguments.fuseBytes, [](const std::string& byte) { return !byte.empty(); });
      if (command->count("--file") == 0 && arguments.values.empty() && !anyNamed) {
        throw CLI::ValidationError(name + " " + action, usage);
      }
      arguments.command = name + " " + action;
    });
  }
  if (name != "fuses") return;
  CLI::App* set = group->add_subcommand("set", "write fuse fields by name, the others unchanged (JTAGEN=0 OCDEN=0)");
  set->add_option("FIELDS", arguments.values,
                  "NAME=BITS, the bits as fuses read shows them (0 programmed), or a 0x or 0b number")
      ->required()
      ->expected(1, -1)
      ->type_name("NAME=BITS...");
  set->callback([&arguments] { arguments.command = "fuses set"; });
  AddDryRun(*set, arguments.dryRun);
  CLI::App* decode = group->add_subcommand("decode", "decode fuse values for the --device part, with no chip");
  decode->add_option("VALUES", arguments.values, std::string("values: ") + kNumberHelp)
      ->required()
      ->expected(2, 3)
      ->type_name("LOW HIGH [EXT]");
  decode->callback([&arguments] { arguments.command = "fuses decode"; });
}

// An option given with an empty value is a mistake, never the default.
std::string ClockGiven(const std::string& value) {
  return value.empty() ? "an empty value, where a clock in kHz belongs" : "";
}
std::string NotEmpty(const std::string& value) { return value.empty() ? "an empty value" : ""; }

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
  AddDryRun(*simple("erase", "erase the chip (flash, EEPROM unless EESAVE, lock bits)"), arguments.dryRun);
  simple("reset", "reset the target and let it run");
  CLI::App* program = simple("program",
                             "erase the chip, program the fuses, flash and EEPROM, then the lock byte, each verified; "
                             "an ELF file gives every memory it holds (.eeprom, .fuse, .lock sections)");
  program->add_flag("--flash", arguments.flash, "program the flash (picking memories: only those named)");
  program->add_flag("--flash-only", arguments.flashOnly, "program the flash and nothing else");
  program->add_flag("--eeprom", arguments.eeprom, "program the EEPROM (from EEPROM_FILE, else from FILE)");
  CLI::Option* fuses = program
                           ->add_option("--fuses", arguments.fuseValues,
                                        "program the fuses: these values, else the ELF file's .fuse section")
                           ->expected(0, 1)
                           ->type_name("[LOW,HIGH[,EXT]]");
  CLI::Option* lock = program
                          ->add_option("--lock", arguments.lockValue,
                                       "program the lock byte, last: this one, else the ELF file's .lock")
                          ->expected(0, 1)
                          ->type_name("[BYTE]");
  program->add_flag("--no-erase", arguments.noErase, "do not erase the chip before programming flash");
  program->add_flag("--no-verify", arguments.noVerify, "do not read back and compare");
  AddDryRun(*program, arguments.dryRun);
  program->add_option("FILES", arguments.files, ".hex, .eep, .ihx, .bin or .elf; EEPROM_FILE: the EEPROM's")
      ->expected(0, 2)
      ->type_name("FILE [EEPROM_FILE]");
  program->callback([&arguments, fuses, lock] {
    arguments.command = "program";
    arguments.fuses = fuses->count() > 0;
    arguments.lock = lock->count() > 0;
    // Without values the parser takes the word after --fuses or --lock, the file, for them.
    for (std::string* value : {&arguments.lockValue, &arguments.fuseValues}) {
      if (!value->empty() && !ByteList(*value))
        arguments.files.insert(arguments.files.begin(), std::exchange(*value, {}));
    }
    if (arguments.files.empty() || arguments.files.size() > 2) {
      throw CLI::ValidationError("FILES", "give the file to program, and at most one EEPROM file");
    }
  });
  CLI::App* verify = simple("verify",
                            "compare the chip with a file: every memory an ELF file holds (flash, EEPROM, fuses, lock "
                            "byte), as program writes them; from another file the flash");
  verify->add_flag("--eeprom", arguments.eeprom, "verify the EEPROM alone");
  verify->add_option("FILE", arguments.files, ".hex, .eep, .ihx, .bin or .elf")
      ->required()
      ->expected(1)
      ->type_name("FILE");
  CLI::App* read = simple("read",
                          "read flash or EEPROM into a file, or with - to standard output; ADDR:LEN: a hex dump of "
                          "so many bytes of flash, EEPROM or SRAM, to standard output unless FILE is given");
  read->add_flag("--flash", arguments.flash, "read the flash (the default)");
  read->add_flag("--eeprom", arguments.eeprom, "read the EEPROM");
  read->add_flag("--sram", arguments.sram, "read the SRAM, by data-space address, as a hex dump (over JTAG)");
  read->add_option("--format", arguments.format,
                   "hex, bin or dump (default: from FILE's name; hex for -; dump for ADDR:LEN)")
      ->type_name("hex|bin|dump");
  read->add_option("FILE", arguments.files, ".hex, .eep, .ihx or .bin, or -; or ADDR:LEN, then optionally FILE")
      ->required()
      ->expected(1, 2)
      ->type_name("FILE|-|ADDR:LEN [FILE]");
  read->callback([&arguments] {
    arguments.command = "read";
    if (arguments.flash + arguments.eeprom + arguments.sram > 1) {
      throw CLI::ValidationError("read", "--flash, --eeprom and --sram each name one memory: give one");
    }
    if (ParseRange(arguments.files.front())) {
      arguments.range = arguments.files.front();
      arguments.files.erase(arguments.files.begin());
      if (arguments.files.empty()) arguments.files.push_back("-");
    } else if (arguments.files.size() > 1) {
      throw CLI::ValidationError("read", "one FILE, or ADDR:LEN and a FILE");
    }
  });
  CLI::App* write = simple("write", "write single EEPROM bytes from ADDR on, then read them back and compare");
  write->add_flag("--eeprom", arguments.eeprom, "write the EEPROM (the flash is written by pages: mkii program)")
      ->required();
  write->add_option("VALUES", arguments.values, std::string("ADDR, then the bytes: ") + kNumberHelp)
      ->required()
      ->expected(2, -1)
      ->type_name("ADDR BYTE...");
  AddFuseLikeCommand(app, arguments, "fuses", "LOW HIGH [EXT]", 2, 3,
                     "read, write or verify the fuse bytes, or set fields by name");
  AddFuseLikeCommand(app, arguments, "lock", "BYTE", 1, 1, "read, write or verify the lock byte");
  simple("factory-reset",
         "with --sim: put the simulated chip back in its factory state (erased, factory fuses and lock), "
         "which also ends a lock-out");
  simple("power-cycle",
         "with --sim: switch the simulated target's power off and on again, as a part needs after DWEN was "
         "programmed (the board keeps its power from one run to the next otherwise)");
  simple("doctor",
         "check the protocol facts on the emulator (changing nothing kept: the mode and clock are set back), "
         "print each as confirmed, contradicted or not checkable here, and record the exchange in a trace file "
         "for a report; --isp also checks ISP on a part that answers")
      ->add_flag("--debugwire", arguments.doctorDebugWire, "also check debugWIRE (a sync) on a part in debugWIRE");
  CLI::App* gdbserver =
      simple("gdbserver",
             "serve gdb's remote protocol on TCP (avr-gdb: target remote :4242); -B KHZ sets the debug clock, which "
             "must be below a quarter of the target's clock (default: chosen from the part's fuses)");
  gdbserver->add_option("--port", arguments.port, "TCP port; 0 picks a free one")
      ->capture_default_str()
      ->type_name("N");
  gdbserver
      ->add_option("--listen", arguments.listen,
                   "listen on this address instead of 127.0.0.1 (whoever reaches it controls the target)")
      ->type_name("ADDR");
  gdbserver->add_flag("--once", arguments.once, "end when the first client leaves");
  gdbserver
      ->add_option("--serial", arguments.serial,
                   "with --sim: the target's USART0 output on standard output, standard error, a pseudo-terminal "
                   "(also its input; the name is printed) or appended to FILE")
      ->type_name("stdout|stderr|pty|FILE")
      ->check(CLI::Validator(NotEmpty, ""));
  gdbserver
      ->add_option("--serial-input", arguments.serialInput, "with --sim: the target's USART0 receives FILE's bytes")
      ->type_name("FILE")
      ->check(CLI::Validator(NotEmpty, ""));
  gdbserver->add_option("--agent", arguments.agent, "the agent library to load")
      ->capture_default_str()
      ->type_name("LIB");
  gdbserver->add_flag("--keep-ocden", arguments.keepOcden,
                      "leave OCDEN programmed at the end (the debug system then draws power on the board)");
  gdbserver->add_flag("--enable-debugwire", arguments.enableDebugWire,
                      "for a part without JTAG: program DWEN over ISP when debugWIRE is off, then wait for the power "
                      "cycle the part needs (debugWIRE then holds the reset pin; monitor debugwire disable gives it "
                      "back to ISP)");
#ifndef _WIN32
  AddRunCommand(app, arguments.run, arguments.command);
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
  CLI::Option* jtagClock =
      app.add_option("-B,--jtag-clock", arguments.jtagClock,
                     Format("JTAG clock in kHz (%s; not avrdude's period in us), %u to %u, default %u: programming is "
                            "limited by the part's "
                            "maximum rated frequency, not by the clock it runs on (the quarter-of-the-clock rule is "
                            "for debugging)",
                            kNumberHelp, kSlowestJtagClockKhz, kFastestJtagClockKhz, kDefaultJtagClockKhz))
          ->type_name("KHZ")
          ->check(CLI::Validator(ClockGiven, ""));
  CLI::Option* isp = app.add_flag("--isp", arguments.isp, "program over ISP (the SPI pins) instead of JTAG");
  isp->excludes(jtagClock);  // a JTAG clock would be ignored: say so rather than drop it
  app.add_option("--isp-clock", arguments.ispClock,
                 Format("over ISP (--isp, or a part without JTAG): the SCK in kHz (%s), default %u: right for a "
                        "factory-fresh part at 1 MHz, after which SCK goes as fast as the part's clock allows; SCK "
                        "high and low each last at least 2 of the target's clocks, 3 from 12 MHz (at most a quarter "
                        "of its clock, a sixth from 12 MHz)",
                        kNumberHelp, kDefaultIspClockKhz))
      ->type_name("KHZ")
      ->check(CLI::Validator(ClockGiven, ""));
  app.add_option("--target-clock", arguments.targetClock,
                 "the board's clock (16MHz, 8000kHz) for a part whose fuses select a clock from the board (crystal, "
                 "external clock or RC): the ISP clock and the JTAG debug clock follow it as they follow the part's "
                 "own oscillator")
      ->type_name("FREQ");
  app.add_option("--trace", arguments.trace, "append every USB transfer to FILE")->type_name("FILE");
  app.add_flag("--json", arguments.json, "print one JSON object with every operation's result");
  app.add_flag("--quiet,-q", arguments.quiet, "print nothing but errors");
  app.add_flag("-v,--verbose", arguments.verbosity, "the session's steps; twice (-vv) also a summary of the USB trace");
  app.add_flag("--force", arguments.force,
               "go on past a signature that does not match --device, or program an image built for another part");
  app.add_flag("--allow-lockout", arguments.allowLockout,
               "write fuse or lock values the lock-out guard refuses (they may lock the emulator out of the part)");
  // For the build: the completions and the man page's commands are written from this definition.
  app.add_option("--completion", arguments.completion, "print the bash or zsh completion script, or man's commands")
      ->check(CLI::IsMember({"bash", "zsh", "man", "man-help"}))
      ->group("");
  app.set_version_flag("--version", std::string("mkii ") + kVersion);
  app.footer(std::string("Numbers: ") + kNumberHelp +
             " (0xE4, 0b11100100 and 228 are one value; a leading zero does not make octal).\n"
             "Ctrl-C stops after the current page, closes the session and says what the chip holds (exit 130).\n"
             "Exit status: 0 success, 1 target or link failure or a difference, 2 usage error or bad file; "
             "mkii run: the program's exit code, 124 when the --timeout ran out.");
  app.fallthrough();
  return usb;
}

const DeviceProfile* NamedDevice(const std::string& name) {
  if (name.empty()) return nullptr;
  if (const DeviceProfile* profile = FindDeviceProfile(name)) return profile;
  throw UsageError("unknown part \"" + name + "\" (see mkii parts)");
}

uint32_t ClockOption(const std::string& text, const char* option, uint32_t byDefault) {
  if (text.empty()) return byDefault;
  const std::optional<uint64_t> kHz = ParseNumber(text, UINT32_MAX);
  if (!kHz || *kHz < kSlowestJtagClockKhz || *kHz > kFastestJtagClockKhz) {
    throw UsageError(Format("%s %s: a clock in kHz from %u to %u (%s); %s", option, text.c_str(), kSlowestJtagClockKhz,
                            kFastestJtagClockKhz, kNumberHelp, AvrdudeClockNote().c_str()));
  }
  return static_cast<uint32_t>(*kHz);
}

uint32_t JtagClock(const std::string& text) { return ClockOption(text, "--jtag-clock", kDefaultJtagClockKhz); }

std::optional<uint32_t> TargetClock(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const auto hz = ParseFrequencyHz(text);
  if (!hz) throw UsageError("--target-clock " + text + ": a frequency with its unit, 1Hz to 100MHz (16MHz, 8000kHz)");
  return hz;
}
uint32_t IspClock(const std::string& text) { return ClockOption(text, "--isp-clock", kDefaultIspClockKhz); }

// A trace that cannot be written fails the run before it starts: a trace asked for and
// silently lost hides what went over the link.
void CheckTraceFile(const std::string& path, const char* option = "--trace") {
  if (path.empty()) return;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "a"), std::fclose);
  if (!file) throw UsageError(std::string(option) + " " + path + ": cannot be written (" + std::strerror(errno) + ")");
}

void DecodeNamedFuses(const Arguments& arguments, Output& output) {
  const DeviceProfile* part = NamedDevice(arguments.device);
  if (part == nullptr) throw UsageError("fuses decode needs the part: --device PART (see mkii parts)");
  DecodeFuseValues(output, *part, ParseBytes(arguments.values));
}

// Each clock option for the interface the session uses, so that none is silently ignored.
void CheckInterfaceOptions(const Arguments& arguments) {
  const DeviceProfile* device = NamedDevice(arguments.device);
  if (arguments.isp && device != nullptr && !device->Has(kInterfaceIsp)) {
    throw UsageError("the " + std::string(device->name) +
                     " has no ISP (serial programming) interface: --isp does not "
                     "apply; it is programmed over JTAG");
  }
  const bool ispOnly = device != nullptr && !device->Has(kInterfaceJtag);
  // Without --device the part may be one that is found over ISP.
  if (!arguments.ispClock.empty() && !arguments.isp && !ispOnly && device != nullptr) {
    throw UsageError("--isp-clock requires --isp, or a --device without JTAG");
  }
  if (!arguments.jtagClock.empty() && ispOnly) {
    throw UsageError(std::string(device->name) + " has no JTAG: -B does not apply; --isp-clock sets the ISP clock");
  }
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
  // Values on the command line add a memory; they pick none.
  const bool fusesFromFile = arguments.fuses && arguments.fuseValues.empty();
  const bool lockFromFile = arguments.lock && arguments.lockValue.empty();
  const bool picked = arguments.flash || arguments.flashOnly || arguments.eeprom || fusesFromFile || lockFromFile;
  const bool elf = IsElfFile(file);
  if (arguments.flashOnly && (!arguments.fuseValues.empty() || !arguments.lockValue.empty())) {
    throw UsageError("--flash-only programs nothing but the flash: drop --fuses and --lock");
  }
  if (picked && (fusesFromFile || lockFromFile) && !elf) {
    throw UsageError(file +
                     ": only an ELF file holds fuses and a lock byte (.fuse and .lock sections): give the values, "
                     "--fuses LOW,HIGH[,EXT] and --lock BYTE");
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
  if (!arguments.fuseValues.empty()) {
    plan.fuses = *ByteList(arguments.fuseValues);
    plan.fusesSource = "--fuses";
  } else if (picked ? arguments.fuses : elf) {
    if (picked || LoadImageIfPresent(file, ImageMemory::Fuses)) {
      plan.fuses = ValuesFromFile(file, ImageMemory::Fuses);
      plan.fusesSource = FuseSource(file);
    }
  }
  if (!arguments.lockValue.empty()) {
    const std::vector<uint8_t> lock = *ByteList(arguments.lockValue);
    if (lock.size() != 1) throw UsageError("--lock " + arguments.lockValue + ": one lock byte, as 0xCF");
    plan.lock = lock[0];
  } else if (picked ? arguments.lock : elf) {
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
  ProgramPlan plan;                  // program; verify of an ELF file
  std::optional<MemoryImage> image;  // verify of one memory
  std::vector<uint8_t> values;       // fuses and lock write and verify; write
  uint32_t address = 0;              // write
  NamedFuseBytes namedFuses;         // fuses write --low, --high, --extended
  std::vector<FieldSetting> fields;  // fuses set
  std::optional<OutputFile> output;  // read, fuses read, lock read
  FileFormat format = FileFormat::IntelHex;
};

Inputs ReadInputs(const Arguments& arguments, std::FILE* standardOutput) {
  Inputs inputs;
  const std::string& command = arguments.command;
  const bool lockCommand = command.starts_with("lock");
  if (command == "program") inputs.plan = PlanProgram(arguments);
  if (command == "verify") {
    if (IsElfFile(arguments.File()) && !arguments.eeprom) {
      inputs.plan = PlanProgram(arguments);
    } else {
      inputs.image = LoadImage(arguments.File(), arguments.Memory());
    }
  }
  if (command.ends_with(" write") || command.ends_with(" verify")) {
    if (!arguments.valuesFile.empty()) {
      inputs.values = ValuesFromFile(arguments.valuesFile, lockCommand ? ImageMemory::Lock : ImageMemory::Fuses);
    } else {
      inputs.values = ParseBytes(arguments.values);
    }
    if (lockCommand && inputs.values.size() != 1) throw UsageError(arguments.valuesFile + ": one lock byte expected");
    for (size_t i = 0; i < arguments.fuseBytes.size(); ++i) {
      if (!arguments.fuseBytes[i].empty()) inputs.namedFuses.at(i) = ParseByte(arguments.fuseBytes[i]);
    }
  }
  if (command == "fuses set") {
    for (const std::string& text : arguments.values) inputs.fields.push_back(ParseFieldSetting(text));
  }
  if (command == "write") {
    const std::optional<uint64_t> address = ParseNumber(arguments.values.front(), UINT32_MAX);
    if (!address) throw UsageError("\"" + arguments.values.front() + "\" is not an address (" + kNumberHelp + ")");
    inputs.address = static_cast<uint32_t>(*address);
    inputs.values = ParseBytes({arguments.values.begin() + 1, arguments.values.end()});
  }
  if (command.ends_with("read") && !arguments.files.empty()) {
    if (!arguments.Dump()) inputs.format = OutputFormat(arguments.File(), arguments.format);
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
  if (command == "reset") return ResetAndRunTarget(context);
  if (command == "program") return ProgramTarget(context, inputs.plan);
  if (command == "verify" && !inputs.image) return VerifyPlan(context, inputs.plan);
  if (command == "verify") return VerifyTarget(context, *inputs.image, arguments.File(), arguments.Memory());
  if (arguments.Dump()) return DumpTarget(context, *file, arguments.DumpedMemory(), ParseRange(arguments.range));
  if (command == "read") return ReadTarget(context, *file, inputs.format, arguments.Memory());
  if (command == "write") return WriteEepromBytes(context, inputs.address, inputs.values);
  if (command == "fuses read") return ReadFuses(context, file, inputs.format);
  const std::string source = arguments.valuesFile.empty() ? std::string() : FuseSource(arguments.valuesFile);
  if (command == "fuses write" && inputs.values.empty()) return WriteSomeFuses(context, inputs.namedFuses);
  if (command == "fuses write") return WriteFuses(context, inputs.values, source);
  if (command == "fuses set") return SetFuseFields(context, inputs.fields);
  if (command == "fuses verify") return VerifyFuses(context, inputs.values, source);
  if (command == "lock read") return ReadLock(context, file, inputs.format);
  if (command == "lock write") return WriteLock(context, inputs.values.at(0));
  if (command == "lock verify") return VerifyLock(context, inputs.values.at(0));
  throw UsageError("unknown command \"" + command + "\"");
}

// An ELF built for another part is refused, unless forced; then it is a warning.
void CheckImagePart(const MemoryImage& image, const DeviceProfile& part, bool force, Output& output,
                    const std::string& action = "program") {
  const auto mismatch = ImagePartMismatch(image, part);
  if (!mismatch) return;
  if (!force) {
    throw UsageError("refusing to " + action + ": " + *mismatch + ", the part found (pass --force to " + action +
                     " it anyway)");
  }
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

void PowerCycleSimulatedTarget(const LinkEnvironment& environment, Output& output) {
  if (!environment.sim) throw UsageError("power-cycle switches the simulated target's power: use it with --sim");
  auto& emulator = sim::Bench::Instance().Emulator();
  Json& record = output.Operation("power-cycle");
  if (!emulator.CycleTargetPower()) {
    throw TargetError("the simulated chip's state could not be saved to " + environment.simStatePath.string());
  }
  record.Set("ok", true);
  output.Line("Switched the simulated " + std::string(emulator.Profile().name) + "'s power off and on: OK");
}

void RunSession(const Arguments& arguments, Output& output, HostReports& reports, const Inputs& inputs,
                const LinkEnvironment& environment) {
  SessionRequest request{NamedDevice(arguments.device), arguments.force, JtagClock(arguments.jtagClock),
                         [&output](const std::string& step) { output.Step(step); }};
  request.via = arguments.isp ? ProgrammingInterface::Isp : ProgrammingInterface::Jtag;
  request.ispClockKhz = IspClock(arguments.ispClock);
  request.raiseIspClock = arguments.ispClock.empty();
  request.targetClockHz = TargetClock(arguments.targetClock);
  ProgrammingSession session(request);
  RecordSession(output, session);
  if (session.IspClockNote()) output.Line(*session.IspClockNote());
  if (!arguments.ispClock.empty() && session.Interface() == ProgrammingInterface::Jtag) {
    output.Warning("--isp-clock was not used: the " + std::string(session.Part().name) + " was reached over JTAG");
  }
  if (arguments.command == "program" && inputs.plan.flash) {
    CheckImagePart(inputs.plan.flash->image, session.Part(), arguments.force, output);
  }
  if (arguments.command == "verify") {
    const MemoryImage* image = inputs.image ? &*inputs.image : inputs.plan.flash ? &inputs.plan.flash->image : nullptr;
    if (image) CheckImagePart(*image, session.Part(), arguments.force, output, "verify");
  }
  bool guardRefused = false;
  Dispatch(arguments,
           {session, output, reports, arguments.allowLockout, environment.sim || environment.replayOfSim,
            arguments.dryRun, &guardRefused},
           inputs);
  if (session.IspClockWarning()) output.Warning(*session.IspClockWarning());
  if (const auto warning = session.Close()) output.Warning(*warning);
  if (guardRefused) throw UsageError("dry run, nothing written: the lock-out guard would refuse this run");
}

void Run(const Arguments& arguments, Output& output, HostReports& reports, std::FILE* standardOutput) {
  output.Run().Set("command", arguments.command);
  if (arguments.command == "parts") return ListParts(output);
  if (arguments.command == "fuses decode") return DecodeNamedFuses(arguments, output);
  CheckInterfaceOptions(arguments);
  CheckTraceFile(arguments.trace);
  JtagClock(arguments.jtagClock);
  IspClock(arguments.ispClock);
  TargetClock(arguments.targetClock);
  const Inputs inputs = ReadInputs(arguments, standardOutput);
  const LinkEnvironment environment =
      PrepareLinkEnvironment({arguments.sim, arguments.usb, arguments.usbSerial, NamedDevice(arguments.device)});
  output.Run().Set("backend", environment.sim ? "sim" : usb::UsbBackendName());
  if (const auto left = LeftBreaksWarning(NamedDevice(arguments.device))) output.Warning(*left);
  if (environment.sim) {
    if (const std::string& problem = sim::Bench::Instance().Emulator().StateProblem(); !problem.empty()) {
      throw TargetError(problem);
    }
  }
  if (arguments.command == "factory-reset") return FactoryResetSimulatedChip(environment, output);
  if (arguments.command == "power-cycle") return PowerCycleSimulatedTarget(environment, output);
  if (arguments.command == "list") return ListEmulators(output, environment.sim);
  if (arguments.command == "doctor") {
    const DeviceProfile* device = NamedDevice(arguments.device);
    const bool isp = arguments.isp || (device != nullptr && !device->Has(kInterfaceJtag));
    return RunDoctor({isp, arguments.doctorDebugWire, arguments.trace}, output);
  }
  try {
    RunSession(arguments, output, reports, inputs, environment);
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
    if (!path_.empty()) SetEnvironmentValue(kTraceEnvironmentVariable, path_);
    if (std::ifstream existing{Utf8Path(path_), std::ios::ate}) start_ = existing.tellg();
  }
  ~TraceForSummary() {
    if (!temporary_.empty()) std::filesystem::remove(temporary_, ignored_);
  }
  TraceForSummary(const TraceForSummary&) = delete;
  TraceForSummary& operator=(const TraceForSummary&) = delete;

  void Print() const {
    if (!wanted_) return;
    std::ifstream trace(Utf8Path(path_));
    trace.seekg(start_);  // this run's lines only
    WriteText(stderr, "mkii: " + SummariseTrace(trace) + "\n");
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

std::vector<std::string> CommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(command->get_name());
  }
  return names;
}

const CLI::App* FindCommand(const CLI::App& app, const std::string& name) {
  const auto found = app.get_subcommands([&name](const CLI::App* command) { return command->get_name() == name; });
  return found.empty() ? nullptr : found.front();
}

std::string JoinedNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Whether the word after this option is its value: it takes one, written without '=', and
// one that may go without ("--usb") takes any word but a command.
bool TakesNextWord(const CLI::App& scope, const CLI::App& app, std::string_view word, const char* next) {
  if (!word.starts_with('-') || word.find('=') != std::string_view::npos || next == nullptr) return false;
  for (const CLI::App* from : {&scope, &app}) {
    const CLI::Option* option = from->get_option_no_throw(std::string(word));
    if (option == nullptr || option->get_type_size() == 0 || option->get_expected_max() == 0) continue;
    return option->get_expected_min() > 0 || (!std::string_view(next).starts_with('-') && !FindCommand(scope, next));
  }
  return false;
}

// The first word from argv[first] on that is neither an option nor an option's value.
std::optional<int> NextWord(const CLI::App& scope, const CLI::App& app, int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") return std::nullopt;
    if (TakesNextWord(scope, app, word, i + 1 < argc ? argv[i + 1] : nullptr)) {
      ++i;
    } else if (!word.starts_with('-') || word == "-") {
      return i;
    }
  }
  return std::nullopt;
}

// "not a command: prgoram; did you mean program? (commands: list, ...)"
std::string NotAWord(const std::string& what, const std::string& listed, const std::string& word,
                     const std::vector<std::string>& known) {
  const std::optional<std::string> closest = ClosestWord(word, known);
  return "not " + what + ": " + word + (closest ? "; did you mean " + *closest + "?" : "") + " (" + listed + ": " +
         JoinedNames(known) + ")";
}

// A mistyped command or action, named before the parser takes the words that follow it
// for something else ("mkii fuse read" would otherwise be read without its FILE).
std::optional<std::string> MistypedWord(const CLI::App& app, int argc, char** argv) {
  const std::optional<int> commandAt = NextWord(app, app, argc, argv, 1);
  if (!commandAt) return std::nullopt;
  const std::string word = argv[*commandAt];
  const CLI::App* command = FindCommand(app, word);
  if (command == nullptr) return NotAWord("a command", "commands", word, CommandNames(app));
  const std::vector<std::string> actions = CommandNames(*command);
  if (actions.empty()) return std::nullopt;
  const std::optional<int> actionAt = NextWord(*command, app, argc, argv, *commandAt + 1);
  if (!actionAt || FindCommand(*command, argv[*actionAt])) return std::nullopt;
  return NotAWord("an action of " + word, "its actions", argv[*actionAt], actions);
}

// CLI11's words for a mistake, said as what was wrong, the words in the order given.
std::string UsageMessage(const CLI::ParseError& error, int argc, char** argv) {
  const std::string text = error.what();
  for (const std::string_view start :
       {"The following arguments were not expected: ", "The following argument was not expected: "}) {
    if (!text.starts_with(start)) continue;
    std::vector<std::string> extras;
    std::istringstream words(text.substr(start.size()));
    for (std::string word; words >> word;) extras.push_back(word);
    const auto position = [&](const std::string& word) { return std::find(argv, argv + argc, word) - argv; };
    std::ranges::sort(extras, {}, position);
    std::string joined;
    for (const std::string& word : extras) joined += (joined.empty() ? "" : " ") + word;
    return "not understood: " + joined;
  }
  // "VALUES: At least 2 required but received 1"
  static const std::regex tooFew(R"(^(\S+): At least (\d+) required but received (\d+)$)");
  if (std::smatch found; std::regex_match(text, found, tooFew)) {
    const bool fuseWrite = std::find(argv, argv + argc, std::string_view("fuses")) != argv + argc &&
                           std::find(argv, argv + argc, std::string_view("write")) != argv + argc;
    return found[1].str() + ": at least " + found[2].str() + " values, " + found[3].str() + " given" +
           (fuseWrite ? " (fuses write takes LOW HIGH [EXT]; one byte alone: --low, --high or --extended BYTE)" : "");
  }
  return text;
}

// Each command's help ends with the global options it takes (before or after its name).
void AddGlobalOptionsToHelp(CLI::App& app) {
  const std::vector<std::string> all{"--sim",       "--usb",          "--device",       "--jtag-clock", "--isp",
                                     "--isp-clock", "--target-clock", "--trace",        "--json",       "--quiet",
                                     "--verbose",   "--force",        "--allow-lockout"};
  const std::map<std::string, std::vector<std::string>> only{
      {"parts", {"--json", "--quiet"}},
      {"list", {"--sim", "--usb", "--json", "--quiet"}},
      {"factory-reset", {"--sim", "--json", "--quiet"}},
      {"power-cycle", {"--sim", "--json", "--quiet"}},
      {"gdbserver", {"--sim", "--usb", "--device", "--target-clock", "--trace"}},
      {"doctor", {"--sim", "--usb", "--trace", "--json", "--quiet", "--verbose"}},
      {"run",
       {"--sim", "--usb", "--device", "--jtag-clock", "--target-clock", "--trace", "--json", "--quiet", "--force",
        "--allow-lockout"}},
  };
  const std::string footer = app.get_footer();
  for (CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
    const auto found = only.find(command->get_name());
    const std::string text = "Global options (before or after the command):\n" +
                             OptionLines(app, found == only.end() ? all : found->second) + "\n" + footer;
    command->footer(text)->group("Commands");
    for (CLI::App* action : command->get_subcommands([](const CLI::App*) { return true; })) {
      action->footer(text)->group("Actions");
    }
  }
}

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

// Over JTAG the GDB server loads the agent library as any debugger host does; over debugWIRE,
// which the library leaves out, it serves through its own table in this process. Either way
// it only needs the link configured in the environment, where both pick it up.
int ServeGdb(const Arguments& arguments) {
  try {
    const DeviceProfile* device = NamedDevice(arguments.device);
    CheckTraceFile(arguments.trace);
    CheckSerialFiles(arguments);
    if (!arguments.trace.empty()) SetEnvironmentValue(kTraceEnvironmentVariable, arguments.trace);
    // Read by the simulator as it starts: in the agent library over JTAG, in this process over debugWIRE.
    if (!arguments.serial.empty()) SetEnvironmentValue(sim::kSerialEnvironmentVariable, arguments.serial);
    if (!arguments.serialInput.empty())
      SetEnvironmentValue(sim::kSerialInputEnvironmentVariable, arguments.serialInput);
    // -B here is the debug clock, which the agent's Connect sets.
    if (!arguments.jtagClock.empty()) {
      SetEnvironmentValue(kDebugClockEnvironmentVariable, std::to_string(JtagClock(arguments.jtagClock)));
    }
    if (const auto hz = TargetClock(arguments.targetClock)) {
      SetEnvironmentValue(kTargetClockEnvironmentVariable, std::to_string(*hz) + "Hz");
    }
    const LinkEnvironment environment =
        PrepareLinkEnvironment({arguments.sim, arguments.usb, arguments.usbSerial, device});
    if (!environment.sim && !(arguments.serial.empty() && arguments.serialInput.empty())) {
      throw UsageError("--serial and --serial-input connect the simulated target's USART0: use them with --sim");
    }
    if (!sim::BuildHasCpuCore() && !(arguments.serial.empty() && arguments.serialInput.empty())) {
      throw UsageError("--serial and --serial-input need the simulated target's CPU core: this build has no CPU core");
    }
    gdb::ServerOptions options;
    options.agentPath = arguments.agent;
    options.part = device;
    options.force = arguments.force;
    options.allowLockout = arguments.allowLockout;
    options.keepOcden = arguments.keepOcden;
    options.enableDebugWire = arguments.enableDebugWire;
    CheckDebugWireOptions(arguments, options);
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

#ifndef _WIN32
// -B is the debug clock here too.
int RunFirmware(const Arguments& arguments) {
  RunSettings settings{arguments.sim,   arguments.usb,   arguments.usbSerial, nullptr,
                       arguments.trace, std::nullopt,    arguments.force,     arguments.allowLockout,
                       arguments.json,  arguments.quiet, arguments.agent};
  try {
    settings.part = NamedDevice(arguments.device);
    if (!arguments.jtagClock.empty()) settings.debugClockKhz = JtagClock(arguments.jtagClock);
  } catch (const CliError& error) {
    Output output(stdout, {arguments.json, false});
    return output.Finish(error.ExitStatus(), error.what(), {});
  }
  return RunFirmwareCommand(settings, arguments.run);
}
#endif

int PrintWrittenFromTheCommandLine(const CLI::App& app, const std::string& kind) {
  if (kind == "man-help") {
    if (auto* formatter = dynamic_cast<HelpFormatter*>(app.get_formatter().get())) formatter->withoutCommands = true;
    return std::fputs(app.help().c_str(), stdout) < 0 ? kExitFailed : kExitOk;
  }
  const std::string text = kind == "bash"  ? BashCompletion(app)
                           : kind == "zsh" ? ZshCompletion(app)
                                           : ManPageCommands(app);
  return WriteText(stdout, text) ? kExitOk : kExitFailed;
}

int Main(int argc, char** argv) {
  Arguments arguments;
  CLI::App app("mkii: program AVR parts through a JTAGICE mkII emulator", "mkii");
  auto formatter = std::make_shared<HelpFormatter>();
  formatter->label("[SUBCOMMAND]", "COMMAND ...");
  formatter->label("SUBCOMMAND", "COMMAND ...");
  app.formatter(formatter);
  app.allow_windows_style_options(false);  // "/" starts a path, never an option
  const CLI::Option* usb = AddOptions(app, arguments);
  AddCommands(app, arguments);
  AddGlobalOptionsToHelp(app);
  const auto usageError = [&](const std::string& message) {
    Output output(stdout, {WantsJson(argc, argv), false});
    return output.Finish(kExitUsage, message + " (see mkii --help)", {});
  };
  if (const std::optional<AvrdudeAnswer> avrdude = AnswerAvrdudeHabits({argv + 1, argv + argc})) {
    Output output(stdout, {WantsJson(argc, argv), false});
    return output.Finish(kExitUsage, "avrdude's options are not mkii's; in mkii's words: " + avrdude->command,
                         avrdude->lines);
  }
  if (const std::optional<std::string> unknown = UnknownOption(app, argc, argv)) return usageError(*unknown);
  if (const std::optional<std::string> mistyped = MistypedWord(app, argc, argv)) return usageError(*mistyped);
  try {
    app.parse(argc, argv);
    arguments.usb = usb->count() > 0;
  } catch (const CLI::Success& done) {
    return app.exit(done);  // --help, --version
  } catch (const CLI::ParseError& error) {
    return usageError(UsageMessage(error, argc, argv));
  }
  if (!arguments.completion.empty()) return PrintWrittenFromTheCommandLine(app, arguments.completion);
  if (arguments.command.empty()) {
    if (argc == 1) {
      WriteText(stdout, app.help());
      return kExitOk;
    }
    return usageError("no command given: say what to do, one of " + JoinedNames(CommandNames(app)));
  }
  if (arguments.command == "gdbserver") return ServeGdb(arguments);
#ifndef _WIN32
  if (arguments.command == "run") return RunFirmware(arguments);
#endif
  CatchInterrupts();
  const ResultsStream results;
  // With the data on standard output, everything else goes to standard error.
  Output output(arguments.DataOnStandardOutput() ? stderr : results.File(),
                {arguments.json, arguments.quiet, arguments.verbosity});
  if (arguments.command == "doctor" && arguments.trace.empty()) arguments.trace = DoctorTracePath();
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
