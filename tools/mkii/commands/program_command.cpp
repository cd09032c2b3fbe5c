// SPDX-License-Identifier: GPL-3.0-or-later
// program and verify: the memories an image file gives, or those named.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "programming/cli_error.h"
#include "programming/text.h"
#include "tools/mkii/commands/commands.h"
#include "tools/mkii/values.h"

namespace mkii::cli {
namespace {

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

// An ELF built for another part is refused, unless forced; then it is a warning.
void CheckImagePart(const MemoryImage& image, const Arguments& arguments, const OperationContext& context,
                    const std::string& action) {
  const auto mismatch = ImagePartMismatch(image, context.session.Part());
  if (!mismatch) return;
  if (!arguments.force) {
    throw UsageError("refusing to " + action + ": " + *mismatch + ", the part found (pass --force to " + action +
                     " it anyway)");
  }
  context.output.Warning(*mismatch);
}

}  // namespace

void AddDryRun(CLI::App& command, bool& dryRun) {
  command.add_flag("--dry-run", dryRun,
                   "show what would be written (memories and sizes, values decoded, what the lock-out guard says) "
                   "and write nothing");
}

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

std::string FuseSource(const std::string& path) { return IsElfFile(path) ? path + "'s .fuse section" : path; }

void ProgramOptions(CLI::App& program, Arguments& arguments) {
  program.add_flag("--flash", arguments.flash, "program the flash (picking memories: only those named)");
  program.add_flag("--flash-only", arguments.flashOnly, "program the flash and nothing else");
  program.add_flag("--eeprom", arguments.eeprom, "program the EEPROM (from EEPROM_FILE, else from FILE)");
  program
      .add_option("--fuses", arguments.fuseValues, "program the fuses: these values, else the ELF file's .fuse section")
      ->expected(0, 1)
      ->type_name("[LOW,HIGH[,EXT]]");
  program.add_option("--lock", arguments.lockValue, "program the lock byte, last: this one, else the ELF file's .lock")
      ->expected(0, 1)
      ->type_name("[BYTE]");
  program.add_flag("--no-erase", arguments.noErase, "do not erase the chip before programming flash");
  program.add_flag("--no-verify", arguments.noVerify, "do not read back and compare");
  AddDryRun(program, arguments.dryRun);
  program.add_option("FILES", arguments.files, ".hex, .eep, .ihx, .bin or .elf; EEPROM_FILE: the EEPROM's")
      ->expected(0, 2)
      ->type_name("FILE [EEPROM_FILE]");
}

void CheckProgramLine(const CLI::App& program, Arguments& arguments) {
  arguments.fuses = program.get_option("--fuses")->count() > 0;
  arguments.lock = program.get_option("--lock")->count() > 0;
  // Without values the parser takes the word after --fuses or --lock, the file, for them.
  for (std::string* value : {&arguments.lockValue, &arguments.fuseValues}) {
    if (!value->empty() && !ByteList(*value))
      arguments.files.insert(arguments.files.begin(), std::exchange(*value, {}));
  }
  if (arguments.files.empty() || arguments.files.size() > 2) {
    throw CLI::ValidationError("FILES", "give the file to program, and at most one EEPROM file");
  }
}

Inputs ProgramInputs(const Arguments& arguments, std::FILE*) {
  Inputs inputs;
  inputs.plan = PlanProgram(arguments);
  return inputs;
}

void RunProgram(const Arguments& arguments, const OperationContext& context, const Inputs& inputs) {
  if (inputs.plan.flash) CheckImagePart(inputs.plan.flash->image, arguments, context, "program");
  ProgramTarget(context, inputs.plan);
}

void VerifyOptions(CLI::App& verify, Arguments& arguments) {
  verify.add_flag("--eeprom", arguments.eeprom, "verify the EEPROM alone");
  verify.add_option("FILE", arguments.files, ".hex, .eep, .ihx, .bin or .elf")
      ->required()
      ->expected(1)
      ->type_name("FILE");
}

Inputs VerifyInputs(const Arguments& arguments, std::FILE*) {
  Inputs inputs;
  if (IsElfFile(arguments.File()) && !arguments.eeprom) {
    inputs.plan = PlanProgram(arguments);
  } else {
    inputs.image = LoadImage(arguments.File(), arguments.Memory());
  }
  return inputs;
}

void RunVerify(const Arguments& arguments, const OperationContext& context, const Inputs& inputs) {
  const MemoryImage* image = inputs.image ? &*inputs.image : inputs.plan.flash ? &inputs.plan.flash->image : nullptr;
  if (image) CheckImagePart(*image, arguments, context, "verify");
  if (!inputs.image) return VerifyPlan(context, inputs.plan);
  VerifyTarget(context, *inputs.image, arguments.File(), arguments.Memory());
}

}  // namespace mkii::cli
