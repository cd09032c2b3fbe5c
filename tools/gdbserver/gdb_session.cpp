// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/gdbserver/gdb_session.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>

#include "tools/gdbserver/rsp_packet.h"
#include "tools/gdbserver/say.h"

namespace mkii::gdb {
namespace {

constexpr char kError[] = "E01";
constexpr char kOk[] = "OK";

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string Number(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string OutputPacket(std::string_view text) { return "O" + ToHex(text); }

// gdb shows the text of an "E." reply where it can; the log has it in any case.
std::string ErrorReply(const std::string& problem) {
  if (problem.empty()) return kError;
  Say(problem);
  return "E." + problem;
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> ParseAddressLength(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto address = ParseHexNumber(text.substr(0, comma));
  const auto length = ParseHexNumber(text.substr(comma + 1));
  if (!address || !length) return std::nullopt;
  return std::pair{*address, *length};
}

std::vector<std::string> GdbSession::ConsoleLines() {
  std::vector<std::string> lines = reportLines_();
  for (std::string& notice : target_.TakeNotices()) lines.push_back(std::move(notice));
  return lines;
}

void GdbSession::AddReports(std::vector<std::string>& replies) {
  for (const std::string& line : ConsoleLines()) replies.push_back(OutputPacket(line));
}

Outcome GdbSession::Handle(std::string_view packet) {
  if (packet.empty()) return {NextStep::Reply, {""}};
  target_.Heal();
  target_.TakeProblem();  // each packet's error says why that packet failed
  // Only reads leave the registers as the last stop found them.
  const char kind = packet[0];
  const bool reads = kind == 'g' || kind == 'm' || kind == 'p' || (kind == 'q' && !StartsWith(packet, "qRcmd"));
  if (!reads) registers_.reset();
  const std::string_view arguments = packet.substr(1);
  switch (packet[0]) {
    case '?':
      return {NextStep::Reply, {StopReply(false)}};
    case 'g':
      return {NextStep::Reply, {ReadRegisters()}};
    case 'G':
      return {NextStep::Reply, {WriteRegisters(arguments)}};
    case 'p':
      return {NextStep::Reply, {ReadOneRegister(arguments)}};
    case 'P':
      return {NextStep::Reply, {WriteOneRegister(arguments)}};
    case 'm':
      return {NextStep::Reply, {ReadMemory(arguments)}};
    case 'M':
      return {NextStep::Reply, {WriteMemory(arguments, false)}};
    case 'X':
      return {NextStep::Reply, {WriteMemory(arguments, true)}};
    case 'Z':
      return {NextStep::Reply, {Break(arguments, true)}};
    case 'z':
      return {NextStep::Reply, {Break(arguments, false)}};
    case 'c':
    case 'C':
      return {NextStep::Continue, {}};
    case 's':
    case 'S':
      return Step();
    case 'H':
      return {NextStep::Reply, {kOk}};
    case 'T':
      return {NextStep::Reply, {kOk}};
    case 'k':
      return {NextStep::Kill, {}};
    case 'D':
      return {NextStep::Detach, {kOk}};
    case 'q':
    case 'Q':
      return Query(packet);
    case 'v':
      return Verbose(packet);
    default:
      return {NextStep::Reply, {""}};  // not supported
  }
}

std::string GdbSession::StopReply(bool interrupted) {
  const bool stepped = std::exchange(stepped_, false);
  std::vector<uint8_t> file;
  registers_.reset();
  if (target_.ReadRegisterFile(file) != 0) return interrupted ? "S02" : "S05";
  uint32_t pc = file[35] | file[36] << 8 | file[37] << 16 | static_cast<uint32_t>(file[38]) << 24;
  if (!interrupted && !stepped && target_.RecoverForgottenBreak(pc) && target_.ReadRegisterFile(file) != 0) {
    return "S05";
  }
  registers_ = file;
  std::string reply = interrupted ? "T02" : "T05";
  reply += "20:" + ToHex(std::span(file).subspan(32, 1)) + ";21:" + ToHex(std::span(file).subspan(33, 2)) +
           ";22:" + ToHex(std::span(file).subspan(35, 4)) + ";";
  if (interrupted || stepped) return reply;
  const StopCause cause = target_.CauseAt(pc);
  if (!cause.kind) return reply;
  switch (*cause.kind) {
    case BreakKind::Software:
      return reply + "swbreak:;";
    case BreakKind::Hardware:
      return reply + "hwbreak:;";
    case BreakKind::Write:
      return reply + "watch:" + Number(cause.address).substr(2) + ";";
    case BreakKind::Read:
      return reply + "rwatch:" + Number(cause.address).substr(2) + ";";
    case BreakKind::Access:
      return reply + "awatch:" + Number(cause.address).substr(2) + ";";
  }
  return reply;
}

Outcome GdbSession::Step() {
  stepped_ = true;
  Outcome outcome;
  const AgentStatus status = target_.Step();
  AddReports(outcome.replies);
  outcome.replies.push_back(status == 0 ? StopReply(false) : "E01");
  stepped_ = false;
  return outcome;
}

AgentStatus GdbSession::StepInRange(const std::atomic<bool>& stop) {
  const auto [start, end] = range_;
  uint32_t pc = 0;
  AgentStatus status = 0;
  do {
    status = target_.StepAndLocate(pc);
  } while (status == 0 && pc >= start && pc < end && !target_.ProgramBreakAt(pc) && !stop);
  // A breakpoint reached is told as one; leaving the range is a step's stop.
  stepped_ = !target_.ProgramBreakAt(pc);
  return status;
}

std::string GdbSession::ReadRegisters() {
  if (registers_) return ToHex(*registers_);
  std::vector<uint8_t> file;
  if (target_.ReadRegisterFile(file) != 0) return kError;
  return ToHex(file);
}

std::string GdbSession::WriteRegisters(std::string_view hex) {
  const auto file = FromHex(hex);
  if (!file || file->size() != kRegisterFileSize) return kError;
  return target_.WriteRegisterFile(*file) == 0 ? kOk : kError;
}

std::string GdbSession::ReadOneRegister(std::string_view arguments) {
  const auto number = ParseHexNumber(arguments);
  if (!number || *number > kRegisterPc) return kError;
  uint32_t value = 0;
  if (target_.ReadRegister(static_cast<int>(*number), value) != 0) return kError;
  const std::size_t width = *number == kRegisterPc ? 4 : *number == kRegisterSp ? 2 : 1;
  return LittleEndianHex(value, width);
}

std::string GdbSession::WriteOneRegister(std::string_view arguments) {
  const std::size_t equals = arguments.find('=');
  if (equals == std::string_view::npos) return kError;
  const auto number = ParseHexNumber(arguments.substr(0, equals));
  const auto bytes = FromHex(arguments.substr(equals + 1));
  if (!number || !bytes || bytes->empty() || bytes->size() > 4 || *number > kRegisterPc) return kError;
  uint32_t value = 0;
  for (std::size_t i = 0; i < bytes->size(); ++i) value |= uint32_t{(*bytes)[i]} << (8 * i);
  return target_.WriteRegister(static_cast<int>(*number), value) == 0 ? kOk : kError;
}

std::string GdbSession::ReadMemory(std::string_view arguments) {
  const auto range = ParseAddressLength(arguments);
  if (!range) return kError;
  // A reply holds two digits per byte; gdb asks again for the rest.
  std::vector<uint8_t> bytes(std::min<uint64_t>(range->second, kMaxPayload / 2));
  if (target_.ReadMemory(range->first, bytes) == 0) return ToHex(bytes);
  // gdb reads an m reply as hex whatever it holds: the reason goes to the log only.
  if (const std::string problem = target_.TakeProblem(); !problem.empty()) {
    Say(problem);
  }
  return kError;
}

std::string GdbSession::WriteMemory(std::string_view arguments, bool binary) {
  const std::size_t colon = arguments.find(':');
  if (colon == std::string_view::npos) return kError;
  const auto range = ParseAddressLength(arguments.substr(0, colon));
  const std::string_view data = arguments.substr(colon + 1);
  const auto bytes = binary ? UnescapeBinary(data) : FromHex(data);
  if (!range || !bytes || bytes->size() != range->second) return kError;
  return target_.WriteMemory(range->first, *bytes) == 0 ? kOk : ErrorReply(target_.TakeProblem());
}

std::string GdbSession::Break(std::string_view arguments, bool insert) {
  // type,address,kind
  if (arguments.size() < 2 || arguments[1] != ',' || arguments[0] < '0' || arguments[0] > '4') return kError;
  const auto kind = static_cast<BreakKind>(arguments[0] - '0');
  std::string_view rest = arguments.substr(2);
  rest = rest.substr(0, rest.find(';'));  // conditions are not evaluated here
  const auto range = ParseAddressLength(rest);
  if (!range) return kError;
  const AgentStatus status = insert ? target_.InsertBreak(kind, range->first) : target_.RemoveBreak(kind, range->first);
  if (status == 0) return kOk;
  if (std::string problem = target_.TakeProblem(); !problem.empty()) return ErrorReply(problem);
  return status == kAgentNoBreakpoint ? "E0E" : kError;
}

Outcome GdbSession::Query(std::string_view packet) {
  if (StartsWith(packet, "qSupported")) {
    return {NextStep::Reply,
            {"PacketSize=" + Number(kMaxPayload).substr(2) +
             ";qXfer:memory-map:read+;swbreak+;hwbreak+;QStartNoAckMode+;vContSupported+"}};
  }
  if (packet == "QStartNoAckMode") {
    ackMode_ = false;
    return {NextStep::Reply, {kOk}};
  }
  if (packet == "qAttached") return {NextStep::Reply, {"1"}};
  if (packet == "qC") return {NextStep::Reply, {"QC1"}};
  if (packet == "qfThreadInfo") return {NextStep::Reply, {"m1"}};
  if (packet == "qsThreadInfo") return {NextStep::Reply, {"l"}};
  if (packet == "qSymbol::") return {NextStep::Reply, {kOk}};
  if (StartsWith(packet, "qRcmd,")) return Monitor(packet.substr(6));
  if (StartsWith(packet, "qXfer:memory-map:read::")) {
    const auto range = ParseAddressLength(packet.substr(23));
    if (!range) return {NextStep::Reply, {kError}};
    const std::string map = MemoryMap();
    if (range->first >= map.size()) return {NextStep::Reply, {"l"}};
    const std::string part = map.substr(range->first, std::min<uint64_t>(range->second, kMaxPayload / 2));
    const bool last = range->first + part.size() >= map.size();
    return {NextStep::Reply, {(last ? "l" : "m") + part}};
  }
  return {NextStep::Reply, {""}};
}

std::string GdbSession::MemoryMap() const {
  const DeviceProfile& part = target_.Part();
  std::ostringstream map;
  const auto ram = [&map](uint32_t start, uint32_t length) {
    map << "<memory type=\"ram\" start=\"" << Number(start) << "\" length=\"" << Number(length) << "\"/>";
  };
  map << "<?xml version=\"1.0\"?><!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
         "\"http://sourceware.org/gdb/gdb-memory-map.dtd\"><memory-map>"
      << "<memory type=\"flash\" start=\"0x0\" length=\"" << Number(part.flashSize)
      << "\"><property name=\"blocksize\">" << Number(part.flashPageSize) << "</property></memory>";
  ram(kDataBase, part.DataSpaceSize());
  ram(kEepromBase, part.eepromSize);
  ram(kFuseBase, part.FuseCount());
  ram(kLockBase, 1);
  ram(kSignatureBase, 3);
  map << "</memory-map>";
  return map.str();
}

Outcome GdbSession::Verbose(std::string_view packet) {
  if (packet == "vCont?") return {NextStep::Reply, {"vCont;c;C;s;S;r"}};
  if (StartsWith(packet, "vCont;")) {
    // All-stop with one thread: the first action decides.
    const char action = packet.size() > 6 ? packet[6] : '\0';
    if (action == 'c' || action == 'C') return {NextStep::Continue, {}};
    if (action == 's' || action == 'S') return Step();
    if (action == 'r') {
      // rSTART,END[:thread]
      const std::string_view rest = packet.substr(7, packet.substr(7).find_first_of(":;"));
      const auto range = ParseAddressLength(rest);
      if (!range || range->second < range->first || range->second > UINT32_MAX) return {NextStep::Reply, {kError}};
      range_ = {static_cast<uint32_t>(range->first), static_cast<uint32_t>(range->second)};
      return {NextStep::StepRange, {}};
    }
    return {NextStep::Reply, {kError}};
  }
  if (StartsWith(packet, "vFlash")) return {NextStep::Reply, {FlashPacket(packet)}};
  if (StartsWith(packet, "vKill")) return {NextStep::Kill, {kOk}};
  return {NextStep::Reply, {""}};
}

std::string GdbSession::FlashPacket(std::string_view packet) {
  std::string problem;
  if (StartsWith(packet, "vFlashErase:")) {
    const auto range = ParseAddressLength(packet.substr(12));
    if (!range) return kError;
    problem = loader_.Erase(range->first, range->second);
  } else if (StartsWith(packet, "vFlashWrite:")) {
    const std::string_view rest = packet.substr(12);
    const std::size_t colon = rest.find(':');
    const auto address = ParseHexNumber(rest.substr(0, colon));
    const auto bytes = colon == std::string_view::npos ? std::nullopt : UnescapeBinary(rest.substr(colon + 1));
    problem = address && bytes ? loader_.Write(*address, *bytes)
                               : loader_.Fail("a vFlashWrite packet is malformed; the chip was left as it was");
  } else if (packet == "vFlashDone") {
    problem = loader_.Done();
  } else {
    return "";
  }
  if (problem.empty()) return kOk;
  Say("load: " + problem);
  return "E.load: " + problem;
}

}  // namespace mkii::gdb

namespace mkii::gdb {
namespace {

constexpr char kMonitorHelp[] =
    "monitor commands:\n"
    "  reset   reset the target (it stays stopped at address 0)\n"
    "  erase   erase the chip: flash, EEPROM unless EESAVE, lock bits\n"
    "  info    the part, its memories and the program counter\n"
    "  fuses   read the fuse bytes again\n"
    "  lock    read the lock byte again\n"
    "The emulator reads fuses and lock bits only in programming mode: monitor fuses and\n"
    "monitor lock reset the target, which then stays stopped at address 0. gdb's own reads\n"
    "of them (0x820000, 0x830000) show the values read when the server connected.\n";

constexpr char kDebugWireHelp[] =
    "monitor commands (debugWIRE):\n"
    "  reset               reset the target (it stays stopped at address 0)\n"
    "  info                the part, its memories, the program counter and the breakpoints' flash wear\n"
    "  flash-wear          how often software breakpoints rewrote each flash page, and the limit\n"
    "  flash-wear limit N  let them rewrite each page N times in this session (default 100)\n"
    "  fuses, lock         the fuse bytes and lock byte as ISP read them before debugWIRE started\n"
    "  debugwire disable   leave debugWIRE and unprogram DWEN over ISP, which then reaches the part for good;\n"
    "                      the server ends\n"
    "Every breakpoint is a BREAK instruction written into flash (debugWIRE's one comparator serves\n"
    "the emulator's stepping), and setting or removing one erases and writes a flash page (rated\n"
    "for 10,000 cycles).\n"
    "It has no watchpoints: set can-use-hw-watchpoints 0 has gdb watch by single-stepping. It has\n"
    "no chip erase: load writes only the flash pages that change. Fuses and lock bits need ISP.\n";

std::optional<uint32_t> ParseDecimal(std::string_view text) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string GdbSession::ConfigurationText(uint32_t base, std::size_t count, const char* what) {
  std::vector<uint8_t> bytes(count);
  if (!target_.Way().fuses) {
    if (target_.ReadMemory(base, bytes) != 0) return target_.TakeProblem() + "\n";
    return std::string(what) + ": " + HexBytes(bytes) + " (as ISP read them before debugWIRE started)\n";
  }
  if (target_.ReadConfiguration() == 0 && target_.ReadMemory(base, bytes) == 0) {
    return std::string(what) + ": " + HexBytes(bytes) + " (the target was reset to read them)\n";
  }
  return std::string("reading the ") + what + " in programming mode failed\n";
}

std::string GdbSession::MonitorText(const std::string& command, NextStep& next) {
  const DeviceProfile& part = target_.Part();
  const WayToChip& way = target_.Way();
  // Where every breakpoint is a BREAK in flash, the flash it wears is told.
  const bool wear = way.softwareBreakpoints;
  if (command == "reset") return target_.Reset() == 0 ? "target reset\n" : "reset failed\n";
  if (command == "erase") {
    if (!way.chipErase) return Refusal(way, Offer::ChipErase) + ": load writes only the flash pages that change\n";
    return target_.EraseChip() == 0 ? "chip erased\n" : "chip erase failed\n";
  }
  if (command == "info") {
    uint32_t pc = 0;
    const bool pcKnown = target_.ReadProgramCounter(pc) == 0;
    char line[256];
    std::snprintf(line, sizeof line,
                  "part %.*s, signature %s\nflash %u bytes in pages of %u, EEPROM %u bytes, SRAM %u bytes from 0x%X\n",
                  static_cast<int>(part.name.size()), part.name.data(), HexBytes(part.signature).c_str(),
                  part.flashSize, part.flashPageSize, part.eepromSize, part.sramSize, part.sramStart);
    std::string text = line;
    text += pcKnown ? "pc " + Number(pc) + "\n" : "pc unknown\n";
    if (wear) text += std::string(way.name) + ": " + target_.WearText();
    return text;
  }
  if (wear && command == "flash-wear") return target_.WearText();
  if (wear && command.starts_with("flash-wear limit ")) {
    const auto limit = ParseDecimal(command.substr(17));
    if (!limit || *limit < 2) return "monitor flash-wear limit takes a number of rewrites, 2 or more\n";
    target_.SetWearLimit(*limit);
    return "software breakpoints may now rewrite each flash page " + std::to_string(*limit) +
           " times in this session\n";
  }
  if (command == "fuses") {
    return ConfigurationText(kFuseBase, part.FuseCount(),
                             part.hasExtendedFuse ? "fuse bytes (low, high, extended)" : "fuse bytes (low, high)");
  }
  if (command == "lock") return ConfigurationText(kLockBase, 1, "lock byte");
  if (command == "debugwire disable" && disableDebugWire_) {
    next = NextStep::Quit;
    return disableDebugWire_();
  }
  const char* help = wear ? kDebugWireHelp : kMonitorHelp;
  if (command == "help" || command.empty()) return help;
  return "unknown monitor command \"" + command + "\"\n" + help;
}

Outcome GdbSession::Monitor(std::string_view hexCommand) {
  const auto decoded = FromHex(hexCommand);
  if (!decoded) return {NextStep::Reply, {kError}};
  std::string command(decoded->begin(), decoded->end());
  while (!command.empty() && command.back() == ' ') command.pop_back();
  Outcome outcome;
  const std::string text = MonitorText(command, outcome.next);
  AddReports(outcome.replies);
  outcome.replies.push_back(OutputPacket(text));
  outcome.replies.push_back(kOk);
  return outcome;
}

}  // namespace mkii::gdb
