// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/gdbserver/debugwire_agent.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "agent/callbacks.h"
#include "agent/run_state.h"
#include "commands/breakpoints.h"
#include "commands/debugwire_commands.h"
#include "commands/device_descriptor.h"
#include "commands/emulator_mode.h"
#include "commands/exchange.h"
#include "commands/execution.h"
#include "commands/host_report.h"
#include "commands/memory.h"
#include "commands/parameters.h"
#include "link/emulator_device.h"
#include "programming/break_journal.h"
#include "tools/gdbserver/rsp_packet.h"

namespace mkii::gdb {
namespace {

constexpr int32_t kProgramCounterRegister = 1024;

// The program counter the last single step's break event carried, until anything else may
// move it: each exchange crosses the one wire at the target's clock / 128, and the step's
// own event has told it already.
std::optional<uint32_t> steppedTo;

constexpr uint8_t kResetToAddressZero = 1;
constexpr uint16_t kLowestTargetMillivolts = 1800;
constexpr std::size_t kSerialOffset = 10;  // in the sign-on reply: six bytes
constexpr std::size_t kSerialBytes = 6;

// The BREAKs this table has the emulator write, and where they are listed.
struct SoftwareBreaks {
  std::unique_ptr<BreakJournal> journal;
  std::string part;
  std::string emulator;                // the serial number of the one signed on to
  std::map<int32_t, uint32_t> placed;  // handle: word address, since the last connect
};

SoftwareBreaks& Software() {
  static SoftwareBreaks breaks;
  return breaks;
}

AgentStatus Refuse(const char* why) {
  ReportToHost("%s\r\n", why);
  return kStatusFailed;
}

AgentStatus CheckTargetPower() {
  std::array<uint8_t, 2> value{};
  uint32_t length = 0;
  const AgentStatus status = GetParameter(kParamTargetVoltage, value, &length);
  if (status != kStatusOk || length != value.size()) return status;
  const auto millivolts = static_cast<uint16_t>(value[0] | value[1] << 8);
  if (millivolts >= kLowestTargetMillivolts) return kStatusOk;
  ReportToHost("the target has no power (%u.%02u V on the emulator's VTref pin)\r\n", millivolts / 1000u,
               millivolts % 1000u / 10u);
  return kStatusFailed;
}

constexpr uint8_t kMcuRunning = 1;

// A target an earlier session left running (its stop failed, or the emulator was replugged
// meanwhile) is stopped: the emulator keeps its mode and takes no descriptor while it runs.
AgentStatus StopLostTarget() {
  std::array<uint8_t, 1> state{};
  uint32_t length = 0;
  const AgentStatus status = GetParameter(kParamMcuState, state, &length);
  if (status != kStatusOk || length != 1 || state[0] != kMcuRunning) return status;
  return StopTarget(GetStopMode());
}

AgentStatus SetDebugWireMode() {
  if (SetEmulatorMode(EmulatorMode::DebugWire) == kStatusOk) return kStatusOk;
  StopLostTarget();
  return SetEmulatorMode(EmulatorMode::DebugWire);
}

AgentStatus Sync() {
  uint8_t code = 0;
  const AgentStatus status = DebugWireSync(&code);
  if (status == kStatusFailed && code == kRspDebugWireSyncFailed) {
    return Refuse(
        "the target does not answer on debugWIRE: DWEN is unprogrammed, or the power was not cycled since it was "
        "programmed, or RSTDISBL or a lock bit is programmed, or a capacitor or reset circuit holds the reset line");
  }
  return status;
}

// The debugWIRE unit has no program counter comparator for the user: its one comparator is
// the emulator's, for single steps and run-to ("debugWIRE Software Breakpoints" in
// Microchip's debugger user guides; "tinyAVR and megaAVR (debugWIRE) devices have no
// hardware breakpoint resources" in their EDBG protocol). Every agent slot is taken from
// the start, so no numbered breakpoint is asked for.
void KeepNoBreakSlot() {
  FreeAllBreakSlots();
  for (BreakSlot& slot : Breaks().slots) slot.free = false;
}

AgentStatus SignOnAndNoteSerial() {
  SignOnInfo info;
  const AgentStatus status = SignOn(&info);
  if (status != kStatusOk) return status;  // the last one signed on to stays named
  Software().emulator = HexBytes(std::span(info.header).subspan(kSerialOffset, kSerialBytes), "");
  return status;
}

AgentStatus ConnectSteps(const uint8_t* block) {
  if (block == nullptr) return kStatusFailed;
  StoreDeviceDescriptor(std::span<const uint8_t, kDeviceDescriptorBlockSize>(block, kDeviceDescriptorBlockSize));
  Software().placed.clear();  // a new session: the emulator holds none of them
  for (const auto step : {+[] { return SignOnAndNoteSerial(); }, +[] { return SetDebugWireMode(); },
                          +[] { return CheckTargetPower(); }, +[] { return Sync(); }, +[] { return StopLostTarget(); },
                          +[] { return SetDeviceDescriptor(GetStoredDeviceDescriptor()); },
                          +[] { return ResetTarget(kResetToAddressZero); }}) {
    if (const AgentStatus status = step(); status != kStatusOk) return status;
  }
  CreateRunStopEvent();
  KeepNoBreakSlot();
  SetTargetRunState(kTargetStopped);
  return kStatusOk;
}

AgentStatus ConnectOverDebugWire(const uint8_t* block) {
  steppedTo.reset();
  try {
    if (!GetEmulatorDevice()) return kStatusNoDevice;
    return ConnectSteps(block);
  } catch (...) {
    ReportToHost("Unknown Error");
    return kStatusConnectException;
  }
}

std::optional<uint16_t> ReadProgramWord(uint32_t byteAddress) {
  std::array<uint8_t, 2> bytes{};
  const MemoryRequest request{kMemoryProgram, byteAddress, bytes.data(), 2, nullptr};
  if (ReadMemoryBlock(request) != kStatusOk) return std::nullopt;
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// The word back where the journal's BREAK is; false when the chip did not take it. A word
// that is no BREAK (the flash was programmed since, or the BREAK never got written) stays.
bool RestoreWord(const JournalEntry& entry, bool& wasBreak) {
  InvalidateFlashPageCache();  // the chip's word, not the one read before
  const std::optional<uint16_t> now = ReadProgramWord(entry.address);
  if (!now) return false;
  wasBreak = *now == kBreakWord && entry.word != kBreakWord;
  if (!wasBreak) return true;
  std::array<uint8_t, 2> bytes = {static_cast<uint8_t>(entry.word), static_cast<uint8_t>(entry.word >> 8)};
  const MemoryRequest write{kMemoryProgram, entry.address, bytes.data(), 2, nullptr};
  const AgentStatus status = WriteMemoryBlock(write);
  InvalidateFlashPageCache();
  return status == kStatusOk && ReadProgramWord(entry.address) == entry.word;
}

// A set whose answer was lost may have been carried out: it is cleared again at once, so
// that no BREAK the host does not count stays behind; where that fails too, the journal
// keeps the word for the next connect.
void TakeBackFailedSet(uint32_t address) {
  SoftwareBreaks& software = Software();
  const bool othersThere =
      std::ranges::any_of(software.placed, [&](const auto& entry) { return entry.second == address; });
  if (!othersThere && RemoveBreak(0, address) == kStatusOk) {
    try {
      for (const JournalEntry& entry : software.journal->EntriesFor(software.part, software.emulator)) {
        bool wasBreak = false;
        if (entry.address == 2 * address && RestoreWord(entry, wasBreak)) {
          software.journal->Remove(entry.part, entry.emulator, entry.address);
          ReportToHost("setting the software breakpoint at 0x%X failed; it was cleared again\r\n", 2 * address);
          return;
        }
      }
    } catch (const std::exception&) {
      // the entry stays, for the next connect
    }
  }
  ReportToHost(
      "setting the software breakpoint at 0x%X failed; the BREAK may have been written, and the journal "
      "keeps the program's word for the next connect\r\n",
      2 * address);
}

// The journal lists the BREAK before the emulator is asked for it: a reply lost, or a
// session lost, after the write leaves the program's word on the disk. A set that fails
// keeps its entry, since the BREAK may have been written; the next connect looks.
AgentStatus SetSoftwareBreakpoint(uint32_t address, uint32_t, int32_t* handle) {
  if (TargetIsRunning()) return kStatusTargetRunning;
  *handle = kNoHandle;
  SoftwareBreaks& software = Software();
  if (!software.journal) return Refuse("software breakpoints need the breakpoint journal, which was not set up");
  const std::optional<uint16_t> word = ReadProgramWord(2 * address);
  if (!word) return Refuse("reading the program's word under the breakpoint failed: no BREAK was written");
  try {
    software.journal->Add({software.part, software.emulator, 2 * address, *word});
  } catch (const std::exception& error) {
    ReportToHost("%s: no BREAK was written\r\n", error.what());
    return kStatusFailed;
  }
  const AgentStatus status = PlaceBreak(kBreakTypeProgram, 0, address, kBreakModeProgram);
  if (status != kStatusOk) {
    TakeBackFailedSet(address);
    return status;
  }
  BreakState& breaks = Breaks();
  const auto position = static_cast<uint8_t>(breaks.nextHandle - kFirstUnnumberedHandle);
  breaks.unnumbered.push_back({kBreakProgram, position, address, kBreakModeProgram});
  *handle = breaks.nextHandle++;
  software.placed[*handle] = address;
  return kStatusOk;
}

// The entry goes once the emulator has put the word back under the last breakpoint there.
AgentStatus ClearSoftwareBreakpoint(int32_t handle) {
  const AgentStatus status = mkii::ClearBreakpoint(handle);
  SoftwareBreaks& software = Software();
  const auto found = software.placed.find(handle);
  if (status != kStatusOk || found == software.placed.end()) return status;
  const uint32_t address = found->second;
  software.placed.erase(found);
  if (std::ranges::any_of(software.placed, [&](const auto& entry) { return entry.second == address; })) return status;
  try {
    // Believed once read back: an emulator that forgot its breakpoints (the target's power
    // was cycled) accepts the clear and leaves the BREAK, whose word the journal has.
    for (const JournalEntry& entry : software.journal->EntriesFor(software.part, software.emulator)) {
      if (entry.address != 2 * address) continue;
      bool wasBreak = false;
      if (!RestoreWord(entry, wasBreak)) {
        ReportToHost("the BREAK at 0x%X may still be in flash; the journal keeps the program's word\r\n", 2 * address);
        return kStatusFailed;
      }
      if (wasBreak)
        ReportToHost("the emulator had lost the breakpoint at 0x%X: its word put back from the journal\r\n",
                     2 * address);
    }
    software.journal->Remove(software.part, software.emulator, 2 * address);
  } catch (const std::exception& error) {
    ReportToHost("%s: it still lists the breakpoint at 0x%X, cleared\r\n", error.what(), 2 * address);
  }
  return status;
}

AgentStatus NoWatchpoints(uint32_t, uint32_t, uint32_t, uint32_t, int32_t* handle) {
  *handle = kNoHandle;
  ReportToHost("debugWIRE has no data breakpoints\r\n");
  return kStatusNoBreakpoint;
}

// Flash and EEPROM in debug mode: the emulator erases and writes each flash page it touches.
AgentStatus WriteInDebugMode(MemoryRequest request) {
  switch (request.type) {
    case kMemoryFlash:
      request.type = kMemoryProgram;
      break;
    case kMemoryEeprom:
      request.type = kMemoryDebugEeprom;
      break;
    default:
      return Refuse("fuses and lock bits are written over ISP, which debugWIRE holds off the reset pin");
  }
  request.next = nullptr;
  const AgentStatus status = WriteMemoryBlock(request);
  InvalidateFlashPageCache();
  return status;
}

AgentStatus ProgramInDebugMode(MemoryRequest* first) {
  if (TargetIsRunning()) return kStatusTargetRunning;
  for (MemoryRequest* request = first; request != nullptr; request = request->next) {
    if (const AgentStatus status = WriteInDebugMode(*request); status != kStatusOk) return status;
  }
  return kStatusOk;
}

// debugWIRE reads the part's signature; what else programming mode serves needs ISP.
AgentStatus ReadSignatureOnly(MemoryRequest* first) {
  for (MemoryRequest* request = first; request != nullptr; request = request->next) {
    if (request->type != kMemorySignature) {
      return Refuse("fuses and lock bits are read over ISP, which debugWIRE holds off the reset pin");
    }
    MemoryRequest one = *request;
    one.next = nullptr;
    if (const AgentStatus status = ReadMemoryBlock(one); status != kStatusOk) return status;
  }
  return kStatusOk;
}

// A single step that keeps the program counter its break event gives.
AgentStatus StepKeepingTheCounter(uintptr_t first, uintptr_t second) {
  return StepTarget(static_cast<uint32_t>(first), static_cast<uint32_t>(second), &steppedTo);
}

int32_t DebugWireTargetControl(int32_t code, uintptr_t first, uintptr_t second) {
  // A stop request comes from another thread while a run or a range step goes on, and moves
  // nothing itself: what it stops says where.
  if (code != kControlStep && code != kControlStop) steppedTo.reset();
  try {
    switch (code) {
      case kControlStep:
        return StepKeepingTheCounter(first, second);
      case kControlErase:
        return Refuse("debugWIRE has no chip erase: flash is rewritten page by page");
      case kControlProgram:
        return ProgramInDebugMode(reinterpret_cast<MemoryRequest*>(first));
      case kControlReadInProgrammingMode:
        return ReadSignatureOnly(reinterpret_cast<MemoryRequest*>(first));
      default:
        return mkii::TargetControl(code, first, second);
    }
  } catch (const MemoryInterrupted&) {
    ReportToHost("Unknown Error\r\n");
    return kStatusFailed;
  }
}

// The program counter alone, right after a step, is the one its break event carried.
AgentStatus ReadRegistersOverDebugWire(const int32_t* numbers, uint32_t* values, uint32_t count) {
  if (count == 1 && numbers[0] == kProgramCounterRegister && steppedTo && !TargetIsRunning()) {
    values[0] = *steppedTo;
    return kStatusOk;
  }
  return mkii::ReadRegisters(numbers, values, count);
}

AgentStatus WriteRegistersOverDebugWire(const int32_t* numbers, const uint32_t* values, uint32_t count) {
  steppedTo.reset();
  return mkii::WriteRegisters(numbers, values, count);
}

AgentStatus RunOverDebugWire(uint32_t watchBreakEvents) {
  steppedTo.reset();
  return mkii::Run(watchBreakEvents);
}

AgentStatus DisconnectOverDebugWire() {
  steppedTo.reset();
  return mkii::Disconnect();
}

int32_t ReturnZeroOverDebugWire() { return 0; }
void NoToolWindow(const char*) { ReportToHost("The programming tool window needs JTAG.\r\n"); }
const char* NoErrorText() { return "No Error!"; }
void Nothing() {}

}  // namespace

void FillDebugWireTable(DebugAgentTable& table) {
  std::strncpy(table.AgentName, "mkii debugWIRE", sizeof table.AgentName - 1);
  table.Connect = ConnectOverDebugWire;
  table.Disconnect = DisconnectOverDebugWire;
  table.ReadMemory = mkii::ReadMemory;
  table.WriteMemory = mkii::WriteMemory;
  table.ReadRegisters = ReadRegistersOverDebugWire;
  table.WriteRegisters = WriteRegistersOverDebugWire;
  table.SetBreakpoint = SetSoftwareBreakpoint;
  table.ClearBreakpoint = ClearSoftwareBreakpoint;
  table.SetWatchpoint = NoWatchpoints;
  table.ClearWatchpoint = mkii::ClearWatchpoint;
  table.Run = RunOverDebugWire;
  table.ReturnZero = ReturnZeroOverDebugWire;
  table.OpenToolWindow = NoToolWindow;
  table.TargetControl = DebugWireTargetControl;
  table.GetErrorText = NoErrorText;
  table.DoNothing = Nothing;
  SetHostReportTarget({table.HostWindow, table.ReportMessageId, table.ReportParam});
}

void UseBreakJournal(const std::filesystem::path& file, std::string_view part) {
  Software().journal = std::make_unique<BreakJournal>(file);
  Software().part = part;
}

std::string SignedOnEmulator() { return Software().emulator; }

std::size_t JournaledBreaks() {
  const SoftwareBreaks& software = Software();
  if (!software.journal) return 0;
  try {
    return software.journal->EntriesFor(software.part, software.emulator).size();
  } catch (const std::exception&) {
    return 0;
  }
}

namespace {

std::string Addresses(const std::vector<uint32_t>& addresses) {
  std::string text;
  for (const uint32_t address : addresses) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%s0x%X", text.empty() ? "" : ", ", address);
    text += hex;
  }
  return text;
}

}  // namespace

std::vector<std::string> RestoreJournaledBreaks() {
  SoftwareBreaks& software = Software();
  software.placed.clear();  // the emulator holds none of them now
  if (!software.journal) return {};
  std::vector<uint32_t> restored;
  std::vector<uint32_t> failed;
  try {
    const std::vector<JournalEntry> entries = software.journal->EntriesFor(software.part, software.emulator);
    InvalidateFlashPageCache();  // the words are read from the chip
    for (const JournalEntry& entry : entries) {
      bool wasBreak = false;
      if (!RestoreWord(entry, wasBreak)) {
        failed.push_back(entry.address);
        continue;
      }
      if (wasBreak) restored.push_back(entry.address);
      software.journal->Remove(entry.part, entry.emulator, entry.address);
    }
  } catch (const std::exception& error) {
    return {std::string(error.what()) + ": BREAKs an earlier session left in flash are not looked for"};
  }
  std::vector<std::string> lines;
  if (!restored.empty()) {
    lines.push_back("put the program's words back under " + std::to_string(restored.size()) +
                    " BREAK instruction(s) that a lost session's software breakpoints left in flash (at " +
                    Addresses(restored) + "), from the breakpoint journal " + software.journal->Path().string());
  }
  if (!failed.empty()) {
    lines.push_back("could not put the program's words back under the BREAKs at " + Addresses(failed) +
                    ": the program stops there until they are back; the journal keeps them for the next connect, or "
                    "program the flash again");
  }
  return lines;
}

AgentStatus LeaveDebugWire() { return DebugWireDisable(); }

}  // namespace mkii::gdb
