// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// mkii's commands, each with its help, its options and its handler in one entry: the command
// line, each command's help page (with the global options it takes), the completions and the
// man page are all built from this table, and a run calls the handler of the entry chosen.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/mkii/arguments.h"
#include "tools/mkii/link_environment.h"
#include "tools/mkii/operations.h"
#include "tools/mkii/output.h"
#include "tools/mkii/output_file.h"

namespace mkii::cli {

// What a run on a session reads before it touches the target: a mistake in them must not
// reach it.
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

// The handlers, by what a command needs before it runs.
// On its own, with its own output and exit status: gdbserver, run.
using StandaloneHandler = int (*)(const Arguments& arguments);
// No emulator: parts, fuses decode.
using OfflineHandler = void (*)(const Arguments& arguments, Output& output);
// The emulator, no session with the part: list, factory-reset, power-cycle, doctor.
using BenchHandler = void (*)(const Arguments& arguments, const LinkEnvironment& environment, Output& output);
// A programming session, with the files and values read first.
struct SessionHandler {
  Inputs (*read)(const Arguments& arguments, std::FILE* standardOutput) = nullptr;  // nullptr: nothing to read
  void (*run)(const Arguments& arguments, const OperationContext& context, const Inputs& inputs) = nullptr;
};
// A command of actions, which runs one of them.
struct ActionGroup {
  std::string_view byDefault;  // the action of the command given alone
};
using Handler = std::variant<ActionGroup, StandaloneHandler, OfflineHandler, BenchHandler, SessionHandler>;

// Every global option; a command that takes fewer lists its own.
inline constexpr std::string_view kEveryGlobalOption[] = {
    "--sim",   "--usb",  "--device", "--jtag-clock", "--isp",   "--isp-clock",    "--target-clock",
    "--trace", "--json", "--quiet",  "--verbose",    "--force", "--allow-lockout"};

struct Command {
  std::string_view name;  // "program"; an action after its command's name: "fuses write"
  std::string_view help;
  Handler handler;
  // Its own options, and the checks of the line as a whole, which throw CLI::ValidationError.
  void (*options)(CLI::App& command, Arguments& arguments) = nullptr;
  void (*check)(const CLI::App& command, Arguments& arguments) = nullptr;
  // The global options it takes.
  std::span<const std::string_view> globals = kEveryGlobalOption;
  bool dataToFile = false;  // FILE: the data; "-" puts it on standard output, the rest on standard error
};

// The commands on the command line, and on each command's help page the global options it takes.
void AddCommands(CLI::App& app, Arguments& arguments);
void AddGlobalOptionsToHelp(CLI::App& app);

}  // namespace mkii::cli
