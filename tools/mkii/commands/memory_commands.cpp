// SPDX-License-Identifier: GPL-3.0-or-later
// read and write: flash, EEPROM and SRAM into a file or as a hex dump, and single EEPROM bytes.

#include <optional>
#include <string>

#include "programming/cli_error.h"
#include "tools/mkii/commands/commands.h"
#include "tools/mkii/dump_operations.h"
#include "tools/mkii/values.h"

namespace mkii::cli {

void ReadOptions(CLI::App& read, Arguments& arguments) {
  read.add_flag("--flash", arguments.flash, "read the flash (the default)");
  read.add_flag("--eeprom", arguments.eeprom, "read the EEPROM");
  read.add_flag("--sram", arguments.sram, "read the SRAM, by data-space address, as a hex dump (over JTAG)");
  read.add_option("--format", arguments.format,
                  "hex, bin or dump (default: from FILE's name; hex for -; dump for ADDR:LEN)")
      ->type_name("hex|bin|dump");
  read.add_option("FILE", arguments.files, ".hex, .eep, .ihx or .bin, or -; or ADDR:LEN, then optionally FILE")
      ->required()
      ->expected(1, 2)
      ->type_name("FILE|-|ADDR:LEN [FILE]");
}

void CheckReadLine(const CLI::App&, Arguments& arguments) {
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
}

Inputs ReadInputs(const Arguments& arguments, std::FILE* standardOutput) {
  Inputs inputs;
  if (!arguments.Dump()) inputs.format = OutputFormat(arguments.File(), arguments.format);
  inputs.output.emplace(arguments.File(), standardOutput);
  inputs.output->CheckDestination();
  return inputs;
}

void RunRead(const Arguments& arguments, const OperationContext& context, const Inputs& inputs) {
  if (arguments.Dump())
    return DumpTarget(context, *inputs.output, arguments.DumpedMemory(), ParseRange(arguments.range));
  ReadTarget(context, *inputs.output, inputs.format, arguments.Memory());
}

void WriteOptions(CLI::App& write, Arguments& arguments) {
  write.add_flag("--eeprom", arguments.eeprom, "write the EEPROM (the flash is written by pages: mkii program)")
      ->required();
  write.add_option("VALUES", arguments.values, std::string("ADDR, then the bytes: ") + kNumberHelp)
      ->required()
      ->expected(2, -1)
      ->type_name("ADDR BYTE...");
}

Inputs WriteInputs(const Arguments& arguments, std::FILE*) {
  Inputs inputs;
  const std::optional<uint64_t> address = ParseNumber(arguments.values.front(), UINT32_MAX);
  if (!address) throw UsageError("\"" + arguments.values.front() + "\" is not an address (" + kNumberHelp + ")");
  inputs.address = static_cast<uint32_t>(*address);
  inputs.values = ParseBytes({arguments.values.begin() + 1, arguments.values.end()});
  return inputs;
}

void RunWrite(const Arguments&, const OperationContext& context, const Inputs& inputs) {
  WriteEepromBytes(context, inputs.address, inputs.values);
}

}  // namespace mkii::cli
