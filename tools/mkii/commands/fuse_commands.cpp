// SPDX-License-Identifier: GPL-3.0-or-later
// fuses and lock: read, write and verify the bytes; set fuse fields by name; decode values.

#include <algorithm>
#include <string>
#include <utility>

#include "programming/cli_error.h"
#include "tools/mkii/commands/commands.h"
#include "tools/mkii/global_options.h"
#include "tools/mkii/values.h"

namespace mkii::cli {
namespace {

const OutputFile* FileOf(const Inputs& inputs) { return inputs.output ? &*inputs.output : nullptr; }

std::string SourceOf(const Arguments& arguments) {
  return arguments.valuesFile.empty() ? std::string() : FuseSource(arguments.valuesFile);
}

// The values of write and verify, or --file; fuses write also takes a byte by its name.
CLI::Option* AddValueOptions(CLI::App& command, Arguments& arguments, const std::string& memory,
                             const std::string& valueName, int valuesMin, int valuesMax) {
  CLI::Option* values = command.add_option("VALUES", arguments.values, std::string("values: ") + kNumberHelp)
                            ->expected(valuesMin, valuesMax)
                            ->type_name(valueName);
  CLI::Option* file =
      command.add_option("--file", arguments.valuesFile, "the values from a .hex, .bin or .elf (." + memory + ") file")
          ->type_name("FILE");
  values->excludes(file);
  return values;
}

Inputs ValueInputs(const Arguments& arguments, ImageMemory memory) {
  Inputs inputs;
  if (!arguments.valuesFile.empty()) {
    inputs.values = ValuesFromFile(arguments.valuesFile, memory);
  } else {
    inputs.values = ParseBytes(arguments.values);
  }
  return inputs;
}

}  // namespace

void BitsReadOptions(CLI::App& read, Arguments& arguments) {
  read.add_option("FILE", arguments.files, "a .hex or .bin file, or - for standard output")
      ->expected(0, 1)
      ->type_name("FILE|-");
  read.add_option("--format", arguments.format, "hex or bin (default: from FILE's name)")->type_name("hex|bin");
}

Inputs BitsReadInputs(const Arguments& arguments, std::FILE* standardOutput) {
  Inputs inputs;
  if (arguments.files.empty()) return inputs;
  inputs.format = OutputFormat(arguments.File(), arguments.format);
  inputs.output.emplace(arguments.File(), standardOutput);
  inputs.output->CheckDestination();
  return inputs;
}

void FusesWriteOptions(CLI::App& write, Arguments& arguments) {
  CLI::Option* values = AddValueOptions(write, arguments, "fuses", "LOW HIGH [EXT]", 2, 3);
  AddDryRun(write, arguments.dryRun);
  for (const auto& [option, index] : {std::pair{"--low", 0}, {"--high", 1}, {"--extended,--ext", 2}}) {
    CLI::Option* byte =
        write.add_option(option, arguments.fuseBytes.at(index), "this fuse byte alone; the others keep their values")
            ->type_name("BYTE");
    byte->excludes(values)->excludes(write.get_option("--file"));
  }
}

void FusesVerifyOptions(CLI::App& verify, Arguments& arguments) {
  AddValueOptions(verify, arguments, "fuses", "LOW HIGH [EXT]", 2, 3);
}

void LockWriteOptions(CLI::App& write, Arguments& arguments) {
  AddValueOptions(write, arguments, "lock", "BYTE", 1, 1);
  AddDryRun(write, arguments.dryRun);
}

void LockVerifyOptions(CLI::App& verify, Arguments& arguments) {
  AddValueOptions(verify, arguments, "lock", "BYTE", 1, 1);
}

void CheckValuesGiven(const CLI::App& command, Arguments& arguments) {
  const bool named = command.get_option_no_throw("--low") != nullptr;
  const bool anyNamed = std::ranges::any_of(arguments.fuseBytes, [](const std::string& byte) { return !byte.empty(); });
  if (command.count("--file") == 0 && arguments.values.empty() && !anyNamed) {
    throw CLI::ValidationError(
        command.get_parent()->get_name() + " " + command.get_name(),
        named ? "give the values, --file FILE, or --low, --high or --extended BYTE" : "give the values or --file FILE");
  }
}

Inputs FuseValueInputs(const Arguments& arguments, std::FILE*) {
  Inputs inputs = ValueInputs(arguments, ImageMemory::Fuses);
  for (size_t i = 0; i < arguments.fuseBytes.size(); ++i) {
    if (!arguments.fuseBytes[i].empty()) inputs.namedFuses.at(i) = ParseByte(arguments.fuseBytes[i]);
  }
  return inputs;
}

Inputs LockValueInputs(const Arguments& arguments, std::FILE*) {
  Inputs inputs = ValueInputs(arguments, ImageMemory::Lock);
  if (inputs.values.size() != 1) throw UsageError(arguments.valuesFile + ": one lock byte expected");
  return inputs;
}

void RunFusesRead(const Arguments&, const OperationContext& context, const Inputs& inputs) {
  ReadFuses(context, FileOf(inputs), inputs.format);
}

void RunFusesWrite(const Arguments& arguments, const OperationContext& context, const Inputs& inputs) {
  if (inputs.values.empty()) return WriteSomeFuses(context, inputs.namedFuses);
  WriteFuses(context, inputs.values, SourceOf(arguments));
}

void RunFusesVerify(const Arguments& arguments, const OperationContext& context, const Inputs& inputs) {
  VerifyFuses(context, inputs.values, SourceOf(arguments));
}

void FusesSetOptions(CLI::App& set, Arguments& arguments) {
  set.add_option("FIELDS", arguments.values,
                 "NAME=BITS, the bits as fuses read shows them (0 programmed), or a 0x or 0b number")
      ->required()
      ->expected(1, -1)
      ->type_name("NAME=BITS...");
  AddDryRun(set, arguments.dryRun);
}

Inputs FusesSetInputs(const Arguments& arguments, std::FILE*) {
  Inputs inputs;
  for (const std::string& text : arguments.values) inputs.fields.push_back(ParseFieldSetting(text));
  return inputs;
}

void RunFusesSet(const Arguments&, const OperationContext& context, const Inputs& inputs) {
  SetFuseFields(context, inputs.fields);
}

void FusesDecodeOptions(CLI::App& decode, Arguments& arguments) {
  decode.add_option("VALUES", arguments.values, std::string("values: ") + kNumberHelp)
      ->required()
      ->expected(2, 3)
      ->type_name("LOW HIGH [EXT]");
}

void DecodeNamedFuses(const Arguments& arguments, Output& output) {
  const DeviceProfile* part = NamedDevice(arguments.device);
  if (part == nullptr) throw UsageError("fuses decode needs the part: --device PART (see mkii parts)");
  DecodeFuseValues(output, *part, ParseBytes(arguments.values));
}

void RunLockRead(const Arguments&, const OperationContext& context, const Inputs& inputs) {
  ReadLock(context, FileOf(inputs), inputs.format);
}

void RunLockWrite(const Arguments&, const OperationContext& context, const Inputs& inputs) {
  WriteLock(context, inputs.values.at(0));
}

void RunLockVerify(const Arguments&, const OperationContext& context, const Inputs& inputs) {
  VerifyLock(context, inputs.values.at(0));
}

}  // namespace mkii::cli
