// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the command line said: the global options, the chosen command and its own options.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "programming/image.h"
#include "tools/mkii/dump_operations.h"
#ifndef _WIN32
#include "tools/gdbserver/gdb_server.h"
#include "tools/mkii/run_command.h"
#endif

namespace mkii::cli {

struct Command;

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

  const Command* chosen = nullptr;  // the command table's entry
  std::string command;              // its name: "program", "fuses write", ...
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

#ifndef _WIN32
  uint16_t port = 4242;  // gdbserver
  std::string listen;
  bool once = false;
  bool keepOcden = false;
  bool enableDebugWire = false;
  // The one installed beside the program, else this build tree's: what --help shows.
  std::string agent = gdb::DefaultAgentPath(MKII_INSTALLED_AGENT, MKII_DEFAULT_AGENT);
  std::string serial;       // the simulated target's USART0 output: stdout, stderr, pty or a file
  std::string serialInput;  // and a file it reads from
  RunArguments run;
#endif

  ImageMemory Memory() const { return eeprom ? ImageMemory::Eeprom : ImageMemory::Flash; }
  // read as a hex dump: a range, SRAM, or --format dump.
  bool Dump() const { return !range.empty() || sram || format == "dump"; }
  DumpMemory DumpedMemory() const { return sram ? DumpMemory::Sram : eeprom ? DumpMemory::Eeprom : DumpMemory::Flash; }
  std::string File() const { return files.empty() ? std::string() : files[0]; }
};

}  // namespace mkii::cli
