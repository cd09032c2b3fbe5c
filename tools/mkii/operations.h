// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The commands of mkii, each on an open programming session. Each adds its record to the
// run's output and throws a CliError when it fails.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "programming/image.h"
#include "programming/programming_session.h"
#include "tools/mkii/host_reports.h"
#include "tools/mkii/output.h"
#include "tools/mkii/output_file.h"

namespace mkii::cli {

struct OperationContext {
  ProgrammingSession& session;
  Output& output;
  HostReports& reports;
  bool allowLockout = false;  // write fuse and lock values the lock-out guard refuses
  bool simulated = false;     // the emulator is the simulated one
  // --dry-run: what would be written is shown, with what the guard says, and nothing is written;
  // guardRefused is set when the guard would refuse a write.
  bool dryRun = false;
  bool* guardRefused = nullptr;
};

// The part table: names, ids, sizes and signatures. Needs no emulator.
void ListParts(Output& output);

void EraseTarget(const OperationContext& context);
void ResetAndRunTarget(const OperationContext& context);

// What one program run writes, in this order: flash (erased first), EEPROM, fuses, lock byte.
struct ProgramPlan {
  struct File {
    MemoryImage image;
    std::string path;
  };
  std::optional<File> flash;
  std::optional<File> eeprom;
  std::optional<std::vector<uint8_t>> fuses;
  std::string fusesSource;  // where the fuses come from, for messages: "image.elf's .fuse section"
  std::optional<uint8_t> lock;
  bool erase = true;   // before the flash
  bool verify = true;  // everything written is read back and compared
};
void ProgramTarget(const OperationContext& context, const ProgramPlan& plan);
void VerifyTarget(const OperationContext& context, const MemoryImage& image, const std::string& path,
                  ImageMemory memory);
// Every memory of the plan, as program would have written it.
void VerifyPlan(const OperationContext& context, const ProgramPlan& plan);
// --format (hex, bin) when given, else by the file's name; throws a usage error for others.
FileFormat OutputFormat(const std::string& path, const std::string& format);
void ReadTarget(const OperationContext& context, const OutputFile& file, FileFormat format, ImageMemory memory);
// Intel HEX (with its end record) or raw binary bytes from address 0.
std::string EncodeImageFile(FileFormat format, std::span<const uint8_t> bytes);

std::vector<uint8_t> ReadFuseBytes(const ProgrammingSession& session);
uint8_t ReadLockByte(const ProgrammingSession& session);
// The fuses and the lock byte shown decoded, and their records, as info and the fuse and lock
// commands give them.
void ShowFuses(const OperationContext& context, std::span<const uint8_t> fuses);
void ShowLock(const OperationContext& context, uint8_t lock);
Json FuseJson(const ProgrammingSession& session, std::span<const uint8_t> fuses);
Json LockJson(const ProgrammingSession& session, uint8_t lock);

// The checks and the guard before a write (erasedFirst: a chip erase comes before it, which
// clears the lock byte); then the write, read back and compared. source: the file the fuse
// values come from, for messages; empty for values on the command line.
void CheckFuseWrite(const OperationContext& context, const std::vector<uint8_t>& wanted, bool erasedFirst,
                    const std::string& source = {});
void ApplyFuses(const OperationContext& context, const std::vector<uint8_t>& wanted);
// fusesWritten: the fuses the same run writes before the lock byte; else the chip's are read.
void CheckLockWrite(const OperationContext& context, uint8_t wanted, bool erasedFirst,
                    const std::optional<std::vector<uint8_t>>& fusesWritten = std::nullopt);
// The lock byte with its unused bits 7 and 6 as 1, which Arduino's values (0x3F, 0x0F) leave
// 0; said so when it changes the value.
uint8_t WithUnusedLockBits(Output& output, uint8_t wanted);
void ApplyLock(const OperationContext& context, uint8_t wanted);

// fuses decode: the values decoded for the part, with no chip.
void DecodeFuseValues(Output& output, const DeviceProfile& part, const std::vector<uint8_t>& fuses);

// Read: shown decoded, and written into the file when there is one.
void ReadFuses(const OperationContext& context, const OutputFile* file, FileFormat format);
void WriteFuses(const OperationContext& context, const std::vector<uint8_t>& wanted, const std::string& source = {});
void VerifyFuses(const OperationContext& context, const std::vector<uint8_t>& expected, const std::string& source = {});
// Some fuse bytes by their index (0 low, 1 high, 2 extended); the others keep their values.
using NamedFuseBytes = std::array<std::optional<uint8_t>, 3>;
void WriteSomeFuses(const OperationContext& context, const NamedFuseBytes& wanted);
// Fuse fields by name, the others unchanged: "JTAGEN=0", "BOOTSZ=01", "CKSEL=0x4".
struct FieldSetting {
  std::string name;
  std::string value;
};
// "NAME=VALUE"; throws a usage error for other text.
FieldSetting ParseFieldSetting(const std::string& text);
void SetFuseFields(const OperationContext& context, const std::vector<FieldSetting>& settings);
void ReadLock(const OperationContext& context, const OutputFile* file, FileFormat format);
void WriteLock(const OperationContext& context, uint8_t wanted);
void VerifyLock(const OperationContext& context, uint8_t expected);

}  // namespace mkii::cli
