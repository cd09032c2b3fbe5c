// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/gdbserver/target.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "agent/memory_read.h"
#include "commands/memory.h"
#include "devices/fuse_bits.h"
#include "tools/gdbserver/rsp_packet.h"
#include "tools/gdbserver/say.h"

namespace mkii::gdb {
namespace {

constexpr AgentStatus kRefused = kAgentFailed;
constexpr int32_t kProgramCounterNumber = 1024;
constexpr uint32_t kSregDataAddress = 0x5F;
constexpr uint32_t kStepFlag = 1;
constexpr uint32_t kStepInto = 1;
constexpr int32_t kBreakSlots = 4;  // handles 0 to 3 name the emulator's numbered breakpoints
constexpr std::ptrdiff_t kMostWatchpoints = 2;
// The agent's own refusals: no slot left, target running, bad handles. The link is fine.
constexpr std::array<AgentStatus, 4> kAgentRefusals = {kAgentNoBreakpoint, kAgentTargetRunning, kAgentBadHandle,
                                                       kAgentNotWatchpoint};
constexpr std::array<const char*, 3> kFuseNames = {"low fuse", "high fuse", "extended fuse"};
// The datasheets of the debugWIRE parts rate their flash for this many erase/write cycles.
constexpr int kFlashEndurance = 10000;

// What to do instead, after the way's reason.
constexpr char kFusesInstead[] = ": monitor debugwire disable hands the pin back, then mkii fuses or mkii lock does it";
constexpr char kWatchpointsInstead[] =
    ": with set can-use-hw-watchpoints 0, gdb watches a variable by single-stepping (slowly); read and access "
    "watchpoints cannot be had";

std::string HexAddress(uint64_t address) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
  return text;
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : "; ") + text;
  return joined;
}

// The emulator's access modes of a data breakpoint.
uint32_t WatchMode(BreakKind kind) {
  switch (kind) {
    case BreakKind::Read:
      return 0;
    case BreakKind::Write:
      return 1;
    default:
      return 2;
  }
}

bool IsProgramBreak(BreakKind kind) { return kind == BreakKind::Software || kind == BreakKind::Hardware; }

uint32_t SizeOf(const DeviceProfile& part, Space space) {
  switch (space) {
    case Space::Flash:
      return part.flashSize;
    case Space::Data:
      return part.DataSpaceSize();
    case Space::Eeprom:
      return part.eepromSize;
    case Space::Fuses:
      return part.FuseCount();
    case Space::Lock:
      return 1;
    case Space::Signature:
      return 3;
  }
  return 0;
}

uint32_t ReadTypeOf(Space space) {
  switch (space) {
    case Space::Flash:
      return kMemoryProgram;
    case Space::Data:
      return kMemoryDataSpace;
    case Space::Eeprom:
      return kMemoryDebugEeprom;
    case Space::Fuses:
      return kMemoryFuses;
    case Space::Lock:
      return kMemoryLockBits;
    case Space::Signature:
      return kMemorySignature;
  }
  return 0;
}

}  // namespace

std::optional<Location> Locate(const DeviceProfile& part, uint64_t address, uint64_t length) {
  static constexpr std::array<std::pair<uint32_t, Space>, 6> kBases = {{{kSignatureBase, Space::Signature},
                                                                        {kLockBase, Space::Lock},
                                                                        {kFuseBase, Space::Fuses},
                                                                        {kEepromBase, Space::Eeprom},
                                                                        {kDataBase, Space::Data},
                                                                        {0, Space::Flash}}};
  for (const auto& [base, space] : kBases) {
    if (address < base) continue;
    const uint64_t offset = address - base;
    const uint64_t size = SizeOf(part, space);
    if (length > size || offset > size - length) return std::nullopt;  // no sum that could wrap
    return Location{space, static_cast<uint32_t>(offset)};
  }
  return std::nullopt;
}

AgentStatus Target::ReadProgramCounter(uint32_t& byteAddress) const {
  // The agent's register read succeeds whatever the emulator answered: a data read, which
  // tells, stands in for it.
  uint8_t sreg = 0;
  MemoryRequest probe{kMemoryDataSpace, kSregDataAddress, &sreg, 1, nullptr};
  if (const AgentStatus status = Noted(agent_.ReadMemory(&probe)); status != 0) return status;
  return ReadProgramCounterUnchecked(byteAddress);
}

AgentStatus Target::ReadProgramCounterUnchecked(uint32_t& byteAddress) const {
  const int32_t number = kProgramCounterNumber;
  uint32_t words = 0;
  if (const AgentStatus status = Noted(agent_.ReadRegisters(&number, &words, 1)); status != 0) return status;
  byteAddress = words * 2;
  return 0;
}

AgentStatus Target::ReadRegisterFile(std::vector<uint8_t>& file) const {
  // SPL, SPH and SREG lie next to each other on every part: one read for all three.
  const uint32_t low = std::min<uint32_t>({part_.splDataAddress, part_.sphDataAddress, kSregDataAddress});
  const uint32_t high = std::max<uint32_t>({part_.splDataAddress, part_.sphDataAddress, kSregDataAddress});
  std::vector<uint8_t> special(high - low + 1);
  file.assign(kRegisterFileSize, 0);
  MemoryRequest specials{kMemoryDataSpace, low, special.data(), static_cast<uint32_t>(special.size()), nullptr};
  MemoryRequest registers{kMemoryDataSpace, 0, file.data(), 32, &specials};
  if (const AgentStatus status = Noted(agent_.ReadMemory(&registers)); status != 0) return status;
  file[32] = special[kSregDataAddress - low];
  file[33] = special[part_.splDataAddress - low];
  file[34] = special[part_.sphDataAddress - low];
  uint32_t pc = 0;
  if (const AgentStatus status = ReadProgramCounterUnchecked(pc); status != 0) return status;
  for (int i = 0; i < 4; ++i) file[35 + i] = static_cast<uint8_t>(pc >> (8 * i));
  return 0;
}

AgentStatus Target::WriteRegisterFile(std::span<const uint8_t> file) {
  if (file.size() != kRegisterFileSize) return kRefused;
  std::array<uint8_t, 32> registers{};
  std::copy_n(file.begin(), 32, registers.begin());
  MemoryRequest request{kMemoryDataSpace, 0, registers.data(), 32, nullptr};
  if (const AgentStatus status = Noted(agent_.WriteMemory(&request)); status != 0) return status;
  const uint32_t pc = file[35] | file[36] << 8 | file[37] << 16 | static_cast<uint32_t>(file[38]) << 24;
  for (const auto& [number, value] : {std::pair{kRegisterSreg, uint32_t{file[32]}},
                                      {kRegisterSp, uint32_t(file[33] | file[34] << 8)},
                                      {kRegisterPc, pc}}) {
    if (const AgentStatus status = WriteRegister(number, value); status != 0) return status;
  }
  return 0;
}

AgentStatus Target::ReadRegister(int number, uint32_t& value) const {
  if (number == kRegisterPc) return ReadProgramCounter(value);
  std::vector<uint8_t> file;
  if (number < 0 || number > kRegisterSp) return kRefused;
  if (const AgentStatus status = ReadRegisterFile(file); status != 0) return status;
  value = number == kRegisterSp ? uint32_t(file[33] | file[34] << 8) : file[static_cast<std::size_t>(number)];
  return 0;
}

AgentStatus Target::WriteRegister(int number, uint32_t value) {
  if (number == kRegisterPc) {
    const int32_t pcNumber = kProgramCounterNumber;
    const uint32_t words = value / 2;
    return Noted(agent_.WriteRegisters(&pcNumber, &words, 1));
  }
  std::array<uint8_t, 1> byte{static_cast<uint8_t>(value)};
  if (number >= 0 && number < 32) return WriteMemory(kDataBase + static_cast<uint32_t>(number), byte);
  if (number == kRegisterSreg) return WriteMemory(kDataBase + kSregDataAddress, byte);
  if (number != kRegisterSp) return kRefused;
  if (const AgentStatus status = WriteMemory(kDataBase + part_.splDataAddress, byte); status != 0) return status;
  byte[0] = static_cast<uint8_t>(value >> 8);
  return WriteMemory(kDataBase + part_.sphDataAddress, byte);
}

AgentStatus Target::ReadMemory(uint64_t address, std::span<uint8_t> bytes) {
  const std::optional<Location> where = Locate(part_, address, bytes.size());
  if (!where) return kRefused;
  if (bytes.empty()) return 0;
  if (where->space == Space::Flash) {
    return Noted(ReadMemoryInto(kMemoryProgram, where->offset, bytes, agent_.ReadMemory));
  }
  if (where->space == Space::Fuses || where->space == Space::Lock || where->space == Space::Signature) {
    // Read at connect: reading them again would reset the target under gdb's feet.
    if (!config_)
      return Refuse("the fuses, lock byte and signature could not be read at connect (monitor fuses reads them again)");
    if (!config_->fusesKnown && where->space != Space::Signature) return Refuse(FusesNeedAnotherWay());
    const std::array<uint8_t, 3> section = SignatureSection();
    const std::span<const uint8_t> source = where->space == Space::Fuses  ? std::span<const uint8_t>(config_->fuses)
                                            : where->space == Space::Lock ? std::span<const uint8_t>(&config_->lock, 1)
                                                                          : std::span<const uint8_t>(section);
    std::copy_n(source.begin() + where->offset, bytes.size(), bytes.begin());
    return 0;
  }
  return Noted(ReadMemoryInto(ReadTypeOf(where->space), where->offset, bytes, agent_.ReadMemory));
}

AgentStatus Target::Refuse(std::string why) {
  problem_ = std::move(why);
  return kRefused;
}

AgentStatus Target::ReadSignature(const DebugAgentTable& agent, std::array<uint8_t, 3>& signature) {
  MemoryRequest request{kMemorySignature, 0, signature.data(), 3, nullptr};
  return agent.TargetControl(kControlReadInProgrammingMode, reinterpret_cast<uintptr_t>(&request), 0);
}

std::string Target::FusesNeedAnotherWay() const { return Refusal(way_, Offer::Fuses) + kFusesInstead; }

AgentStatus Target::ReadConfiguration() {
  if (!way_.fuses) {
    std::array<uint8_t, 3> signature{};
    if (const AgentStatus status = Noted(ReadSignature(agent_, signature)); status != 0) return status;
    if (!config_) config_ = Configuration{{}, 0xFF, {}, false};
    config_->signature = signature;
    return 0;
  }
  Configuration read;
  read.fuses.assign(part_.FuseCount(), 0);
  MemoryRequest signature{kMemorySignature, 0, read.signature.data(), 3, nullptr};
  MemoryRequest lock{kMemoryLockBits, 0, &read.lock, 1, &signature};
  MemoryRequest fuses{kMemoryFuses, 0, read.fuses.data(), static_cast<uint32_t>(read.fuses.size()), &lock};
  const AgentStatus status =
      Noted(agent_.TargetControl(kControlReadInProgrammingMode, reinterpret_cast<uintptr_t>(&fuses), 0));
  if (status != 0) {
    config_.reset();
    return status;
  }
  config_ = std::move(read);
  return 0;
}

std::vector<std::string> Target::Hazards(const Configuration& current, const Configuration& wanted) const {
  std::vector<std::string> hazards;
  if (wanted.fuses != current.fuses) {
    if (const PartBits* bits = FindPartBits(part_.name)) {
      hazards =
          FuseWriteHazards(*bits, current.fuses, wanted.fuses, ProgrammingInterface::Jtag, BoardClockFromEnvironment());
    }
  }
  if (wanted.lock != current.lock) {
    const std::vector<uint8_t> fuses = wanted.fusesKnown ? wanted.fuses : std::vector<uint8_t>{};
    for (std::string& hazard : LockWriteHazards(part_, wanted.lock, fuses)) hazards.push_back(std::move(hazard));
  }
  return hazards;
}

AgentStatus Target::WriteConfigurationBytes(const Location& where, std::span<const uint8_t> bytes) {
  if (!config_ && ReadConfiguration() != 0) {
    return Refuse("reading the fuses and lock byte to check the write failed; nothing was written");
  }
  const bool fuses = where.space == Space::Fuses;
  // gdb's load writes a program's .fuse section whole: over debugWIRE the rest of the load
  // goes on without it.
  const bool fuseSection = fuses && where.offset == 0 && bytes.size() == part_.FuseCount();
  if (!config_->fusesKnown) return fuseSection ? LeaveFusesOfALoad(bytes) : Refuse(FusesNeedAnotherWay());
  Configuration wanted = *config_;
  std::copy(bytes.begin(), bytes.end(), fuses ? wanted.fuses.data() + where.offset : &wanted.lock);
  // A debug session started again and again must not wear the fuses out rewriting them.
  if (config_->fusesKnown && wanted.fuses == config_->fuses && wanted.lock == config_->lock) return 0;
  if (!way_.fuses) return fuseSection ? LeaveFusesOfALoad(bytes) : Refuse(FusesNeedAnotherWay());
  const auto name = [&](std::size_t i) {
    return fuses ? std::string("the ") + kFuseNames[where.offset + i] : std::string("the lock byte");
  };
  std::string what;
  for (std::size_t i = 0; i < bytes.size(); ++i) what += (i ? ", " : "") + name(i) + " " + HexByte(bytes[i]);
  if (wanted.fuses != config_->fuses && LockBlocksProgramming(part_, config_->lock)) {
    return Refuse("refusing to write " + what + ": the lock byte " + HexByte(config_->lock) +
                  " stops fuse programming until a chip erase (monitor erase)");
  }
  if (const std::vector<std::string> hazards = Hazards(*config_, wanted); !hazards.empty()) {
    if (!allowLockout_) {
      const PartBits* bits = FindPartBits(part_.name);
      const bool boardClock = bits && BoardClockConcerns(*bits, config_->fuses, wanted.fuses);
      return Refuse("refusing to write " + what + ": " + Joined(hazards) + " (" +
                    (boardClock ? "name the board's clock with --target-clock, as 16MHz or crystal; or " : "") +
                    "start the server with --allow-lockout to write it anyway)");
    }
    Say("warning: writing " + what + ": " + Joined(hazards));
  }
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());  // the request's buffer is not const
  MemoryRequest request{ReadTypeOf(where.space), where.offset, copy.data(), static_cast<uint32_t>(copy.size()),
                        nullptr};
  Say("writing " + what);
  const AgentStatus written = Noted(agent_.TargetControl(kControlProgram, reinterpret_cast<uintptr_t>(&request), 0));
  if (const AgentStatus read = ReadConfiguration(); read != 0) {
    problem_ = "writing " + what + ": reading it back failed with status " + std::to_string(read);
    return read;
  }
  const std::span<const uint8_t> found =
      fuses ? std::span<const uint8_t>(config_->fuses).subspan(where.offset, bytes.size())
            : std::span<const uint8_t>(&config_->lock, 1);
  // What the byte holds now, field by field: "(M103C 0 (...), WDTON 0 (...))".
  const auto heldNow = [&](std::size_t i) -> std::string {
    const PartBits* bits = FindPartBits(part_.name);
    if (bits == nullptr) return "";
    return " (" +
           (fuses ? DescribeFuseByte(*bits, config_->fuses, static_cast<uint8_t>(where.offset + i))
                  : DescribeLockByte(*bits, config_->lock)) +
           ")";
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (found[i] != bytes[i]) {
      problem_ = "writing " + what + ": " + name(i) + " reads back " + HexByte(found[i]) + heldNow(i) +
                 (written != 0 ? " (the write failed with status " + std::to_string(written) + ")" : "");
      return written != 0 ? written : kRefused;
    }
  }
  return 0;
}

AgentStatus Target::LeaveFusesOfALoad(std::span<const uint8_t> bytes) {
  std::string values;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    values += (i ? ", " : "") + std::string(kFuseNames[i]) + " " + HexByte(bytes[i]);
  }
  const bool endsDebugWire = !FuseFieldProgrammed(part_, "DWEN", bytes) && FindFuseField(part_, "DWEN");
  Notice("load: the program's fuses (" + values + ") were left unwritten, the rest is loaded" +
         (endsDebugWire ? " (they leave DWEN unprogrammed, which ends debugWIRE)" : "") + ": " + FusesNeedAnotherWay());
  return 0;
}

// A program's signature section (avr-libc's avr/signature.h) names the part it was built
// for: loading it is a check, never a write.
AgentStatus Target::CheckSignature(const Location& where, std::span<const uint8_t> bytes) {
  if (!config_) return Refuse("the chip's signature could not be read, so the program's cannot be checked");
  const std::array<uint8_t, 3> section = SignatureSection();
  if (std::ranges::equal(std::span(section).subspan(where.offset, bytes.size()), bytes) || anyPart_) return 0;
  std::array<uint8_t, 3> signature = section;
  std::copy(bytes.begin(), bytes.end(), signature.begin() + where.offset);
  std::ranges::reverse(signature);
  const std::string wanted = HexBytes(signature);
  const DeviceProfile* other = FindDeviceBySignature(signature);
  return Refuse("the program is built for " +
                (other ? "the " + std::string(other->name) : std::string("another part")) + " (signature " + wanted +
                "), the chip is the " + std::string(part_.name) + ": start the server with --force to load it anyway");
}

std::array<uint8_t, 3> Target::SignatureSection() const {
  std::array<uint8_t, 3> section = config_->signature;
  std::ranges::reverse(section);
  return section;
}

AgentStatus Target::SetOnChipDebugging(bool enabled) {
  const FuseFieldInfo* ocden = FindFuseField(part_, "OCDEN");
  if (!ocden) return 0;
  if (!config_ && ReadConfiguration() != 0) return Refuse("reading the fuses failed");
  std::array<uint8_t, 1> byte{static_cast<uint8_t>(config_->fuses[ocden->byte] & ~ocden->mask)};
  if (!enabled) byte[0] |= ocden->mask;
  return WriteConfigurationBytes(Location{Space::Fuses, ocden->byte}, byte);
}

// The user's fuses win over the server's own OCDEN change: the server keeps what gdb wrote.
void Target::NoteOcdenAskedFor(const Location& where, std::span<const uint8_t> bytes) {
  const FuseFieldInfo* ocden = FindFuseField(part_, "OCDEN");
  if (!ocden || where.space != Space::Fuses || ocden->byte < where.offset || ocden->byte >= where.offset + bytes.size())
    return;
  ocdenAskedFor_ = (bytes[ocden->byte - where.offset] & ocden->mask) == 0;
}

AgentStatus Target::WriteMemory(uint64_t address, std::span<const uint8_t> bytes) {
  const std::optional<Location> where = Locate(part_, address, bytes.size());
  if (!where) return Refuse("the range lies outside the memories of the " + std::string(part_.name));
  if (where->space == Space::Flash) return Refuse("flash is written by load");
  if (bytes.empty()) return 0;
  if (where->space == Space::Signature) return CheckSignature(*where, bytes);
  // Fuses and lock bits are written in programming mode.
  if (where->space == Space::Fuses || where->space == Space::Lock) {
    const AgentStatus status = WriteConfigurationBytes(*where, bytes);
    if (status == 0) NoteOcdenAskedFor(*where, bytes);
    return status;
  }
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());  // the request's buffer is not const
  MemoryRequest request{ReadTypeOf(where->space), where->offset, copy.data(), static_cast<uint32_t>(copy.size()),
                        nullptr};
  return Noted(agent_.WriteMemory(&request));
}

AgentStatus Target::InsertBreak(BreakKind kind, uint64_t address) {
  const Key key{kind, address};
  if (handles_.contains(key)) return 0;
  if (const auto parked = parked_.find(key); parked != parked_.end()) {
    handles_.insert(parked_.extract(parked));
    return 0;
  }
  if (!IsProgramBreak(kind) && !way_.watchpoints) {
    return Refuse(Refusal(way_, Offer::Watchpoints) + kWatchpointsInstead);
  }
  int32_t handle = -1;
  AgentStatus status = kRefused;
  if (IsProgramBreak(kind)) {
    const std::optional<Location> where = Locate(part_, address, 2);
    if (!where || where->space != Space::Flash) return Refuse("a breakpoint needs a flash address");
    if (auto why = WearRefusal(address)) return Refuse(*why);
    status = SetProgramBreak(static_cast<uint32_t>(address / 2), handle);
  } else {
    const std::optional<Location> where = Locate(part_, address, 1);
    if (!where || where->space != Space::Data) return Refuse("a watchpoint needs a data address");
    status = Noted(agent_.SetWatchpoint(where->offset, 0, WatchMode(kind), 0, &handle));
    if (status == kAgentNoBreakpoint && MoveProgramBreakOutOfASlot()) {
      status = Noted(agent_.SetWatchpoint(where->offset, 0, WatchMode(kind), 0, &handle));
    }
  }
  if (status == 0) {
    handles_[key] = handle;
    NoteSoftwareBreak(address, handle);
  }
  if (status == kAgentNoBreakpoint && problem_.empty()) {
    problem_ = IsProgramBreak(kind) ? "no breakpoint left: the emulator's breakpoints are all in use"
                                    : "no watchpoint left: the emulator takes two at most, in its four hardware "
                                      "breakpoints";
  } else if (status != 0 && linkSuspect_ && problem_.empty()) {
    problem_ = "setting the breakpoint at " + HexAddress(address) + " failed (status " + std::to_string(status) +
               "): the emulator did not answer or refused; the server looks at the link before the next request" +
               (way_.softwareBreakpoints
                    ? ", and the breakpoint journal keeps the program's word in case the BREAK was written"
                    : "");
  }
  return status;
}

AgentStatus Target::SetProgramBreak(uint32_t word, int32_t& handle) {
  const AgentStatus status = Noted(agent_.SetBreakpoint(word, 0, &handle));
  if (status != 0 || handle < kBreakSlots || softwareBreaks_) return status;
  // The emulator takes a breakpoint without a slot on such a part, but it never stops there.
  Noted(agent_.ClearBreakpoint(handle));
  handle = -1;
  return Refuse("the " + std::string(part_.name) +
                " takes no software breakpoints: its four hardware breakpoints, which watchpoints share, are in use");
}

// Watchpoints need one of the four slots, program breakpoints do not where the part takes
// software breakpoints: one that holds a slot moves out (set again first, outside the full
// slots, then cleared from its slot), so gdb's breakpoints never keep a watchpoint out.
bool Target::MoveProgramBreakOutOfASlot() {
  if (!softwareBreaks_) return false;
  const auto watchpoints =
      std::ranges::count_if(handles_, [](const auto& entry) { return !IsProgramBreak(entry.first.kind); });
  if (watchpoints >= kMostWatchpoints) return false;
  for (auto& [key, handle] : handles_) {
    if (!IsProgramBreak(key.kind) || handle < 0 || handle >= kBreakSlots) continue;
    int32_t moved = -1;
    if (Noted(agent_.SetBreakpoint(static_cast<uint32_t>(key.address / 2), 0, &moved)) != 0 || moved < kBreakSlots) {
      if (moved >= 0) Noted(agent_.ClearBreakpoint(moved));
      return false;
    }
    Noted(agent_.ClearBreakpoint(handle));
    handle = moved;
    return true;
  }
  return false;
}

// Over debugWIRE a breakpoint beyond the one hardware breakpoint is a BREAK instruction the
// emulator writes into flash: the user is told once what that costs.
void Target::NoteSoftwareBreak(uint64_t address, int32_t handle) {
  if (!way_.softwareBreakpoints || handle < kBreakSlots) return;
  if (!std::exchange(toldFlashWear_, true)) {
    Notice("the breakpoint at " + HexAddress(address) +
           " is a software breakpoint, a BREAK instruction written into flash (debugWIRE has no hardware breakpoint "
           "for the debugger): setting it and removing it each erase and write a flash page, which is rated for " +
           std::to_string(kFlashEndurance) + " cycles; it stays in flash from one stop to the next while gdb keeps it");
  }
  CountRewrite(address);
}

void Target::Notice(const std::string& text) {
  Say(text);
  notices_.push_back(text + "\n");
}

void Target::CountRewrite(uint64_t address) {
  ++breakFlashRewrites_;
  if (!wear_ || part_.flashPageSize == 0) return;
  const auto page = static_cast<uint32_t>(address / part_.flashPageSize);
  wornPages_.insert(page);
  const uint32_t lifetime = wear_->Add(page);
  if (!wear_->Problem().empty() && !std::exchange(toldWearProblem_, true)) Notice(wear_->Problem());
  if (lifetime % kWearNoticeStep == 0) {
    Notice("flash page " + std::to_string(page) + " (from " + HexAddress(uint64_t{page} * part_.flashPageSize) +
           ") has now been erased and written " + std::to_string(lifetime) + " times by software breakpoints, of the " +
           std::to_string(kFlashEndurance) + " it is rated for");
  }
}

// A set and its removal each rewrite the page.
std::optional<std::string> Target::WearRefusal(uint64_t address) const {
  if (!way_.softwareBreakpoints || !wear_ || part_.flashPageSize == 0) return std::nullopt;
  const auto page = static_cast<uint32_t>(address / part_.flashPageSize);
  const uint32_t session = wear_->ThisSession(page);
  if (session + 2 <= wearLimit_) return std::nullopt;
  return "refusing the software breakpoint at " + HexAddress(address) +
         ": setting and removing it would take flash "
         "page " +
         std::to_string(page) + " past " + std::to_string(wearLimit_) +
         " erase/write cycles in this session (it has had " + std::to_string(session) + " now, " +
         std::to_string(wear_->Lifetime(page)) + " in all, of the " + std::to_string(kFlashEndurance) +
         " the flash is rated for); monitor flash-wear limit N raises the limit";
}

std::string Target::WearText() const {
  std::string text = "software breakpoints have erased and written flash pages " + std::to_string(breakFlashRewrites_) +
                     " times in this server; limit " + std::to_string(wearLimit_) + " per page and session\n";
  if (!wear_) return text;
  for (const uint32_t page : wornPages_) {
    text += "  page " + std::to_string(page) + ": " + std::to_string(wear_->ThisSession(page)) + " in this session, " +
            std::to_string(wear_->Lifetime(page)) + " in all\n";
  }
  return text;
}

AgentStatus Target::ClearBreak(const Key& key, int32_t handle) {
  if (IsProgramBreak(key.kind) && way_.softwareBreakpoints && handle >= kBreakSlots) CountRewrite(key.address);
  return Noted(IsProgramBreak(key.kind) ? agent_.ClearBreakpoint(handle) : agent_.ClearWatchpoint(handle));
}

AgentStatus Target::RemoveBreak(BreakKind kind, uint64_t address) {
  const auto found = handles_.find(Key{kind, address});
  if (found == handles_.end()) return 0;
  if (IsProgramBreak(kind) && way_.softwareBreakpoints) {
    parked_.insert(handles_.extract(found));
    return 0;
  }
  const AgentStatus status = ClearBreak(found->first, found->second);
  handles_.erase(found);
  watchedBefore_.erase(address);
  return status;
}

void Target::ReleaseParkedBreaks() {
  for (const auto& [key, handle] : std::exchange(parked_, {})) ClearBreak(key, handle);
}

void Target::RemoveAllBreaks() {
  while (!handles_.empty()) {
    const Key key = handles_.begin()->first;
    RemoveBreak(key.kind, key.address);
  }
  ReleaseParkedBreaks();
}

std::optional<uint8_t> Target::WatchedByte(uint64_t address) {
  std::array<uint8_t, 1> byte{};
  if (ReadMemory(address, byte) != 0) return std::nullopt;
  return byte[0];
}

void Target::SnapshotWatched() {
  watchedBefore_.clear();
  for (const auto& [key, handle] : handles_) {
    if (!IsProgramBreak(key.kind)) watchedBefore_[key.address] = WatchedByte(key.address);
  }
}

StopCause Target::CauseAt(uint32_t pc) {
  std::optional<StopCause> firstWatch;
  for (const auto& [key, handle] : handles_) {
    if (IsProgramBreak(key.kind)) {
      if (key.address == pc) return {key.kind, static_cast<uint32_t>(key.address)};
      continue;
    }
    const StopCause watch{key.kind, static_cast<uint32_t>(key.address)};
    const auto before = watchedBefore_.find(key.address);
    if (before != watchedBefore_.end() && before->second && WatchedByte(key.address) != before->second) return watch;
    if (!firstWatch) firstWatch = watch;
  }
  // The agent does not pass the emulator's break cause on: with no breakpoint here and no
  // watched byte changed, a watchpoint (a read one, say) is the one left to name.
  return firstWatch.value_or(StopCause{});
}

// A parked breakpoint stays through a step: the emulator steps over its own BREAK with the
// instruction it replaced, and gdb's step off a breakpoint would otherwise rewrite its page
// twice.
AgentStatus Target::Step() { return Noted(agent_.TargetControl(kControlStep, kStepFlag, kStepInto)); }

AgentStatus Target::StepAndLocate(uint32_t& pc) {
  if (const AgentStatus status = Step(); status != 0) return status;
  return ReadProgramCounterUnchecked(pc);
}

bool Target::ProgramBreakAt(uint32_t pc) const {
  return std::ranges::any_of(
      handles_, [pc](const auto& entry) { return IsProgramBreak(entry.first.kind) && entry.first.address == pc; });
}

AgentStatus Target::Reset() const { return Noted(agent_.TargetControl(kControlReset, 0, 0)); }

AgentStatus Target::EraseChip() {
  const std::vector<Key> lifted = LiftSoftwareBreaks([](uint32_t) { return true; });
  const AgentStatus status = Noted(agent_.TargetControl(kControlErase, 0, 0));
  if (status == 0 && config_) config_->lock = 0xFF;  // a chip erase clears the lock bits, never the fuses
  SetAgain(lifted);
  return status;
}

bool Target::EraseKeepsEeprom() const {
  return config_ && config_->fusesKnown && FuseFieldProgrammed(part_, "EESAVE", config_->fuses);
}

AgentStatus Target::Program(const MemoryChain& pages) {
  if (pages.Empty()) return 0;
  // The emulator restores the words under its BREAKs when it clears them: never after the
  // page beneath was written anew.
  ReleaseParkedBreaks();
  std::set<uint32_t> written;
  for (const MemoryRequest* page = pages.First(); page != nullptr; page = page->next) {
    for (uint32_t at = page->address; at < page->address + page->length; at += part_.flashPageSize) {
      written.insert(at / part_.flashPageSize);
    }
  }
  const std::vector<Key> lifted = LiftSoftwareBreaks([&](uint32_t page) { return written.contains(page); });
  const AgentStatus status =
      Noted(agent_.TargetControl(kControlProgram, reinterpret_cast<uintptr_t>(pages.First()), 0));
  SetAgain(lifted);
  return status;
}

std::vector<Target::Key> Target::LiftSoftwareBreaks(const std::function<bool(uint32_t page)>& inPage) {
  std::vector<Key> lifted;
  for (auto entry = handles_.begin(); entry != handles_.end();) {
    const auto& [key, handle] = *entry;
    if (!IsProgramBreak(key.kind) || handle < kBreakSlots ||
        !inPage(static_cast<uint32_t>(key.address / part_.flashPageSize))) {
      ++entry;
      continue;
    }
    ClearBreak(key, handle);
    lifted.push_back(key);
    entry = handles_.erase(entry);
  }
  return lifted;
}

void Target::SetAgain(const std::vector<Key>& lifted) {
  for (const Key& key : lifted) {
    int32_t handle = -1;
    if (SetProgramBreak(static_cast<uint32_t>(key.address / 2), handle) == 0) {
      handles_[key] = handle;
      NoteSoftwareBreak(key.address, handle);
    } else {
      std::fprintf(stderr, "%s: the breakpoint at 0x%llx could not be set again after the flash write\n",
                   Speaker().c_str(), static_cast<unsigned long long>(key.address));
    }
  }
}

AgentStatus Target::ReadFlashFromChip(MemoryChain& reads) {
  if (reads.Empty()) return 0;
  return Noted(agent_.TargetControl(kControlReadInProgrammingMode, reinterpret_cast<uintptr_t>(reads.First()), 0));
}

AgentStatus Target::Noted(AgentStatus status) const {
  if (status != 0 && std::ranges::find(kAgentRefusals, status) == kAgentRefusals.end()) linkSuspect_ = true;
  return status;
}

// gdb still counts its breakpoints as inserted; the emulator has forgotten them, and the
// hook has put back the words under the BREAKs it left.
void Target::SetBreaksAgain(const std::map<Key, int32_t>& held) {
  handles_.clear();
  parked_.clear();
  if (onReconnect_) onReconnect_();
  std::size_t again = 0;
  for (const auto& [key, handle] : held) again += InsertBreak(key.kind, key.address) == 0 ? 1 : 0;
  TakeProblem();
  if (!held.empty()) {
    Say(std::to_string(again) + " of gdb's " + std::to_string(held.size()) + " breakpoints set again");
  }
}

bool Target::RecoverForgottenBreak(uint32_t& pc) {
  if (!way_.softwareBreakpoints || pc < 2) return false;
  const auto oursAt = [&](uint32_t address) {
    const auto at = [&](const auto& entry) {
      return IsProgramBreak(entry.first.kind) && entry.first.address == address;
    };
    return std::ranges::any_of(handles_, at) || std::ranges::any_of(parked_, at);
  };
  // The emulator stops at its own breakpoints with the program counter on them.
  if (oursAt(pc) || !oursAt(pc - 2)) return false;
  std::fprintf(stderr,
               "%s: the program ran into a BREAK at 0x%x that the emulator no longer knew (the target's "
               "power was cycled, or the emulator lost its session): putting the words back and setting the "
               "breakpoints again\n",
               Speaker().c_str(), pc - 2);
  std::map<Key, int32_t> held = handles_;
  SetBreaksAgain(held);
  if (WriteRegister(kRegisterPc, pc - 2) != 0) return false;
  pc -= 2;
  return true;
}

bool Target::Heal() {
  if (!linkSuspect_) return false;
  linkSuspect_ = false;
  uint8_t sreg = 0;
  MemoryRequest probe{kMemoryDataSpace, kSregDataAddress, &sreg, 1, nullptr};
  if (agent_.ReadMemory(&probe) == 0) return false;  // the emulator answers: that was a refusal
  if (!lost_) {
    Say("the emulator does not answer: connecting again, which resets the target");
  }
  const std::map<Key, int32_t> held = std::exchange(handles_, {});
  parked_.clear();
  watchedBefore_.clear();
  agent_.Disconnect();
  const auto block = BuildDeviceDescriptorBlock(part_);
  const bool connected = Noted(agent_.Connect(block.data())) == 0;
  if (connected) {
    if (way_.softwareBreakpoints) SetBreaksAgain(held);
    ReadConfiguration();
  }
  if (connected == lost_) {
    Say(connected ? "the emulator is back" : "the emulator is gone: every request fails until it is back");
  }
  lost_ = !connected;
  linkSuspect_ = false;  // one reconnect per event: the next failed call tries again
  return true;
}

}  // namespace mkii::gdb
