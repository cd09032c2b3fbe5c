// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The parts of the command table's entries: each command's options, the checks of its line,
// what it reads before the session, and its handler.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/mkii/command_table.h"

namespace mkii::cli {

void AddDryRun(CLI::App& command, bool& dryRun);

// program and verify (program_command.cpp)
void ProgramOptions(CLI::App& command, Arguments& arguments);
void CheckProgramLine(const CLI::App& command, Arguments& arguments);
Inputs ProgramInputs(const Arguments& arguments, std::FILE* standardOutput);
void RunProgram(const Arguments& arguments, const OperationContext& context, const Inputs& inputs);
void VerifyOptions(CLI::App& command, Arguments& arguments);
Inputs VerifyInputs(const Arguments& arguments, std::FILE* standardOutput);
void RunVerify(const Arguments& arguments, const OperationContext& context, const Inputs& inputs);
// Fuse or lock values from a file: consecutive bytes from address 0.
std::vector<uint8_t> ValuesFromFile(const std::string& path, ImageMemory memory);
// Where fuse values from a file come from, for messages.
std::string FuseSource(const std::string& path);

// read and write (memory_commands.cpp)
void ReadOptions(CLI::App& command, Arguments& arguments);
void CheckReadLine(const CLI::App& command, Arguments& arguments);
Inputs ReadInputs(const Arguments& arguments, std::FILE* standardOutput);
void RunRead(const Arguments& arguments, const OperationContext& context, const Inputs& inputs);
void WriteOptions(CLI::App& command, Arguments& arguments);
Inputs WriteInputs(const Arguments& arguments, std::FILE* standardOutput);
void RunWrite(const Arguments& arguments, const OperationContext& context, const Inputs& inputs);

// fuses and lock (fuse_commands.cpp)
void BitsReadOptions(CLI::App& command, Arguments& arguments);
Inputs BitsReadInputs(const Arguments& arguments, std::FILE* standardOutput);
void FusesWriteOptions(CLI::App& command, Arguments& arguments);
void FusesVerifyOptions(CLI::App& command, Arguments& arguments);
void LockWriteOptions(CLI::App& command, Arguments& arguments);
void LockVerifyOptions(CLI::App& command, Arguments& arguments);
// write and verify: the values, --file or (fuses write) a named byte.
void CheckValuesGiven(const CLI::App& command, Arguments& arguments);
Inputs FuseValueInputs(const Arguments& arguments, std::FILE* standardOutput);
Inputs LockValueInputs(const Arguments& arguments, std::FILE* standardOutput);
void RunFusesRead(const Arguments& arguments, const OperationContext& context, const Inputs& inputs);
void RunFusesWrite(const Arguments& arguments, const OperationContext& context, const Inputs& inputs);
void RunFusesVerify(const Arguments& arguments, const OperationContext& context, const Inputs& inputs);
void FusesSetOptions(CLI::App& command, Arguments& arguments);
Inputs FusesSetInputs(const Arguments& arguments, std::FILE* standardOutput);
void RunFusesSet(const Arguments& arguments, const OperationContext& context, const Inputs& inputs);
void FusesDecodeOptions(CLI::App& command, Arguments& arguments);
void DecodeNamedFuses(const Arguments& arguments, Output& output);
void RunLockRead(const Arguments& arguments, const OperationContext& context, const Inputs& inputs);
void RunLockWrite(const Arguments& arguments, const OperationContext& context, const Inputs& inputs);
void RunLockVerify(const Arguments& arguments, const OperationContext& context, const Inputs& inputs);

// Commands on the emulator without a session (bench_commands.cpp)
void RunList(const Arguments& arguments, const LinkEnvironment& environment, Output& output);
void FactoryResetSimulatedChip(const Arguments& arguments, const LinkEnvironment& environment, Output& output);
void PowerCycleSimulatedTarget(const Arguments& arguments, const LinkEnvironment& environment, Output& output);
void DoctorCommandOptions(CLI::App& command, Arguments& arguments);
void CheckDoctorLine(const CLI::App& command, Arguments& arguments);
void RunDoctorCommand(const Arguments& arguments, const LinkEnvironment& environment, Output& output);

#ifndef _WIN32
// gdbserver and run (server_commands.cpp)
void GdbServerOptions(CLI::App& command, Arguments& arguments);
int ServeGdb(const Arguments& arguments);
void RunOptions(CLI::App& command, Arguments& arguments);
int RunFirmware(const Arguments& arguments);
#endif

}  // namespace mkii::cli
