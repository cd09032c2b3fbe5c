// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The commands of mkii, each on an open programming session. Each adds its record to the
// run's output and throws a CliError when it fails.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/mkii/host_reports.h"
#include "tools/mkii/image.h"
#include "tools/mkii/output.h"
#include "tools/mkii/programming_session.h"

namespace mkii::cli {

struct OperationContext {
  ProgrammingSession& session;
  Output& output;
  HostReports& reports;
  bool force = false;      // write fuse and lock values the lock-out guard refuses
  bool simulated = false;  // the emulator is the simulated one
};

// The part table: names, ids, sizes and signatures. Needs no emulator.
void ListParts(Output& output);

// Emulator, part, signature, JTAG ID, voltage, fuses and lock byte, decoded.
void ShowInfo(const OperationContext& context);

void EraseTarget(const OperationContext& context);

struct ProgramOptions {
  ImageMemory memory = ImageMemory::Flash;
  bool erase = true;   // flash only: erased first
  bool verify = true;  // everything written is read back and compared
};
void ProgramTarget(const OperationContext& context, const MemoryImage& image, const std::string& path,
                   const ProgramOptions& options);
void VerifyTarget(const OperationContext& context, const MemoryImage& image, const std::string& path,
                  ImageMemory memory);
// Intel HEX (.hex, .eep, .ihx) or raw binary (.bin), chosen by the file's name; the file is
// replaced only once the whole memory has been read.
FileFormat OutputFormat(const std::string& path);  // throws a usage error for other names
void ReadTarget(const OperationContext& context, const std::string& path, ImageMemory memory);

// Hex values, 0x optional; throws a usage error naming the bad one.
std::vector<uint8_t> ParseHexBytes(const std::vector<std::string>& texts);

void ReadFuses(const OperationContext& context);
void WriteFuses(const OperationContext& context, const std::vector<uint8_t>& wanted);
void VerifyFuses(const OperationContext& context, const std::vector<uint8_t>& expected);
void ReadLock(const OperationContext& context);
void WriteLock(const OperationContext& context, uint8_t wanted);
void VerifyLock(const OperationContext& context, uint8_t expected);

}  // namespace mkii::cli
