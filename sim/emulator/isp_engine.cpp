// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/emulator/isp_engine.h"

#include <algorithm>
#include <array>
#include <optional>

namespace mkii::sim {
namespace {

using std::chrono::microseconds;

// The datasheets' serial programming instructions, as far as the part decodes them (the
// "Serial Programming Instruction Set" table of each part's datasheet, e.g. ATmega328P's
// memory programming chapter).
constexpr uint8_t kWriteFusePrefix = 0xAC;  // AC then: E0 lock bits, A0 low, A8 high, A4 extended fuse
constexpr uint8_t kWriteLockSecond = 0xE0;
constexpr uint8_t kWriteLowFuseSecond = 0xA0;
constexpr uint8_t kWriteHighFuseSecond = 0xA8;
constexpr uint8_t kWriteExtendedFuseSecond = 0xA4;
// The fuse and lock reads, by their first two bytes.
constexpr uint16_t kReadLowFuse = 0x5000;
constexpr uint16_t kReadHighFuse = 0x5808;
constexpr uint16_t kReadExtendedFuse = 0x5008;
constexpr uint16_t kReadLockBits = 0x5800;
constexpr uint8_t kReadSignatureByte = 0x30;    // third byte: the signature byte's address
constexpr uint8_t kReadCalibrationByte = 0x38;  // third byte: the calibration byte's address
constexpr uint8_t kEnableSecond = 0x53;
constexpr uint8_t kEraseSecond = 0x80;
constexpr uint8_t kWriteEepromByte = 0xC0;  // every part has the byte write
constexpr uint8_t kReadFlashLow = 0x20;
constexpr uint8_t kReadEepromByte = 0xA0;
constexpr uint64_t kInstructionBits = 32;
constexpr size_t kInstructionBytes = 4;

// The program commands' mode byte (AVR068, CMD_PROGRAM_FLASH_ISP): bit 0 page mode, bit 7
// write the page after the load; value polling in word mode (bit 2) or page mode (bit 5).
constexpr uint8_t kPageModeBit = 0x01;
constexpr uint8_t kWritePageBit = 0x80;
// Load address: bit 31 has the emulator send the part's Load Extended Address instruction
// (0x4D) before the next flash command. The part keeps that byte, bits 16 to 23 of the word
// address, until the instruction comes again (ATmega2560 datasheet, serial programming:
// "the command needs only be issued for the first page, and when crossing the 64KWord
// boundary"); the flash instructions carry the low 16 bits only.
constexpr uint32_t kExtendedAddressBit = 0x80000000u;
constexpr uint8_t kWordValuePollBit = 0x04;
constexpr uint8_t kPageValuePollBit = 0x20;

// The program commands' fields after the id: count (2), mode, delay, cmd1-cmd3, poll1, poll2.
constexpr size_t kProgramFields = 9;
constexpr size_t kModeField = 2;
constexpr size_t kFirstInstruction = 4;
constexpr size_t kReadInstruction = 6;
constexpr size_t kFirstPollValue = 7;

// What the part shifts out while an instruction's four bytes go in: each byte one byte late
// (the datasheets' serial programming: programming enable's second byte, 0x53, echoes while
// the third goes in), the last byte in place of the fourth's echo.
std::array<uint8_t, kInstructionBytes> ShiftedOut(std::span<const uint8_t> instruction, uint8_t last) {
  return {0x00, instruction[0], instruction[1], last};
}

// The byte a 1-based answer index picks (AVR068: "after which of the transmitted bytes" the
// answer is stored); outside the four, the emulator stores no received byte.
std::optional<uint8_t> AnswerByte(const std::array<uint8_t, kInstructionBytes>& shifted, uint8_t index) {
  if (index < 1 || index > shifted.size()) return std::nullopt;
  return shifted[index - 1];
}

IspResult Answer(uint8_t id, uint8_t status) { return {{id, status}, microseconds{0}, false, false}; }

uint32_t BigEndian(std::span<const uint8_t> bytes) {
  uint32_t value = 0;
  for (uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

// The SCK time of that many four-byte instructions.
microseconds ShiftTime(uint64_t instructions, const IspConditions& conditions) {
  if (conditions.sckHz == 0) return microseconds{0};
  return microseconds{instructions * kInstructionBits * 1000000 / conditions.sckHz};
}

// Which fuse byte a write (AC xx) or read instruction names; none for another instruction.
std::optional<uint32_t> FuseOfWrite(uint8_t second) {
  switch (second) {
    case kWriteLowFuseSecond:
      return 0;
    case kWriteHighFuseSecond:
      return 1;
    case kWriteExtendedFuseSecond:
      return 2;
    default:
      return std::nullopt;
  }
}

}  // namespace

IspResult IspEngine::Handle(std::span<const uint8_t> command, const IspConditions& conditions) {
  if (command.empty()) return Answer(0, kIspStatusUnknown);
  const uint8_t id = command[0];
  const auto args = command.subspan(1);
  switch (id) {
    case kIspEnterProgMode:
      return EnterProgrammingMode(args, conditions);
    case kIspLeaveProgMode: {
      if (args.size() != 2) return Answer(id, kIspStatusFailed);
      IspResult result = Answer(id, kIspStatusOk);
      result.left = programming_;
      programming_ = false;
      return result;
    }
    case kIspLoadAddress: {
      if (args.size() != 4) return Answer(id, kIspStatusFailed);
      address_ = BigEndian(args) & ~kExtendedAddressBit;
      extendedPending_ = (BigEndian(args) & kExtendedAddressBit) != 0;
      return Answer(id, kIspStatusOk);
    }
    default:
      break;
  }
  if (id < kIspChipErase || id > kIspReadOsccal) return Answer(id, kIspStatusUnknown);
  // Without programming enable the part does not listen on its SPI pins.
  if (!programming_) return Answer(id, kIspStatusFailed);
  if (!conditions.sckFollowed) inStep_ = false;
  if (!inStep_) return OutOfStep(id, args, conditions);
  switch (id) {
    case kIspChipErase:
      if (args.size() != 6) return Answer(id, kIspStatusFailed);
      if (args[2] != kWriteFusePrefix || args[3] != kEraseSecond) return Answer(id, kIspStatusOk);
      return ChipErase();
    case kIspProgramFlash:
      return ProgramFlash(args, conditions);
    case kIspReadFlash:
      return ReadFlash(args, conditions);
    case kIspProgramEeprom:
      return ProgramEeprom(args, conditions);
    case kIspReadEeprom:
      return ReadEeprom(args, conditions);
    case kIspProgramFuse:
    case kIspProgramLock:
      return ProgramFuseOrLock(id, args, conditions);
    default:
      return ReadByte(id, args);
  }
}

// Fields: timeout, stabDelay, cmdexeDelay, synchLoops, byteDelay, pollValue, pollIndex,
// then the programming enable instruction (AVR068, CMD_ENTER_PROGMODE_ISP). The emulator
// pulses reset and sends the instruction up to synchLoops times until the byte at pollIndex
// is pollValue; pollIndex 0 checks nothing and reports success whatever the part did.
IspResult IspEngine::EnterProgrammingMode(std::span<const uint8_t> args, const IspConditions& conditions) {
  if (args.size() != 11) return Answer(kIspEnterProgMode, kIspStatusFailed);
  const uint8_t syncLoops = args[3];
  const uint8_t pollValue = args[5];
  const uint8_t pollIndex = args[6];
  const auto instruction = args.subspan(7);
  const bool enableInstruction = instruction[0] == kWriteFusePrefix && instruction[1] == kEnableSecond;
  programming_ = conditions.answers && conditions.sckFollowed && enableInstruction && profile_.isp != nullptr;
  // A part out of programming mode shifts out nothing but what its MISO idles at.
  const auto shifted = programming_ ? ShiftedOut(instruction, instruction[2]) : std::array<uint8_t, 4>{};
  const auto echo = AnswerByte(shifted, pollIndex);
  const bool synchronised = pollIndex == 0 || (syncLoops > 0 && echo == pollValue);
  if (!synchronised) {
    programming_ = false;
    return Answer(kIspEnterProgMode, kIspStatusFailed);
  }
  inStep_ = true;
  extendedByte_ = 0;  // the reset pulse clears the part's registers
  IspResult result = Answer(kIspEnterProgMode, kIspStatusOk);
  result.busy = microseconds{(args[1] + args[2]) * 1000} + ShiftTime(1, conditions);  // stabilise, execute
  return result;
}

void EraseChip(TargetModel& target, const DeviceProfile& profile) {
  target.Fill(TargetMemory::Flash, 0xFF);
  std::array<uint8_t, 3> fuses{};
  for (uint8_t byte = 0; byte < profile.FuseCount(); ++byte) fuses[byte] = target.ReadByte(TargetMemory::Fuses, byte);
  const auto inUse = std::span<const uint8_t>(fuses).first(profile.FuseCount());
  if (!FuseFieldProgrammed(profile, "EESAVE", inUse)) target.Fill(TargetMemory::Eeprom, 0xFF);
  target.Fill(TargetMemory::Lock, 0xFF);
}

IspResult IspEngine::ChipErase() {
  EraseChip(target_, profile_);
  IspResult result = Answer(kIspChipErase, kIspStatusOk);
  result.busy = microseconds{profile_.times.chipEraseUs};
  result.changed = true;
  return result;
}

uint8_t IspEngine::WaitStatus(uint8_t mode, std::span<const uint8_t> args, TargetMemory memory, uint32_t start,
                              std::span<const uint8_t> data) const {
  const bool valuePoll = mode & ((mode & kPageModeBit) ? kPageValuePollBit : kWordValuePollBit);
  if (!valuePoll) return kIspStatusOk;  // a timed delay or RDY/BSY: ready, whatever was written
  const uint8_t readInstruction = memory == TargetMemory::Flash ? kReadFlashLow : kReadEepromByte;
  // poll2 is EEPROM's only (AVR068).
  const auto polls = args.subspan(kFirstPollValue, memory == TargetMemory::Flash ? 1 : 2);
  const uint32_t size = target_.Size(memory);
  for (uint32_t i = 0; i < data.size(); ++i) {
    // A byte the busy part reads back as anyway cannot be polled: the emulator waits the delay.
    if (std::ranges::find(polls, data[i]) != polls.end()) continue;
    // The low-byte read stands for the high-byte one, as the emulator sets that bit itself.
    const bool read = args[kReadInstruction] == readInstruction || args[kReadInstruction] == (readInstruction | 0x08);
    if (!read || target_.ReadByte(memory, (start + i) % size) != data[i]) return kIspStatusTimeout;
  }
  return kIspStatusOk;
}

// Fields: count, mode, delay, cmd1-cmd3, poll1, poll2, data (AVR068, CMD_PROGRAM_FLASH_ISP).
// The page buffer takes the low address bits only: bytes beyond the page wrap around in it,
// and the page written is the one of the loaded address. The part writes only when loaded
// with its own load instruction and told its own page write: word mode (mode bit 0 clear)
// on a paged part only fills the page buffer, and the flash keeps what it held.
IspResult IspEngine::ProgramFlash(std::span<const uint8_t> args, const IspConditions& conditions) {
  if (args.size() < kProgramFields || args.size() - kProgramFields != BigEndian(args.first(2)) ||
      profile_.isp == nullptr) {
    return Answer(kIspProgramFlash, kIspStatusFailed);
  }
  const uint8_t mode = args[kModeField];
  const auto data = args.subspan(kProgramFields);
  IspResult result = Answer(kIspProgramFlash, kIspStatusOk);
  result.busy = ShiftTime(data.size() + 1, conditions);
  TakeExtendedAddress();
  const uint32_t start = FlashByteAddress(0);
  address_ += static_cast<uint32_t>(data.size() / 2);
  const auto& own = profile_.isp->flash.instructions;
  const bool pageWrite = (mode & kPageModeBit) && (mode & kWritePageBit) && args[kFirstInstruction] == own[0] &&
                         args[kFirstInstruction + 1] == own[1];
  if (pageWrite && !conditions.locked) WriteFlashPage(start, data, result);
  result.answer[1] = WaitStatus(mode, args, TargetMemory::Flash, start, data);
  return result;
}

void IspEngine::WriteFlashPage(uint32_t start, std::span<const uint8_t> data, IspResult& result) {
  const uint32_t pageSize = profile_.flashPageSize;
  const uint32_t pageStart = start - start % pageSize;
  auto page = target_.Read(TargetMemory::Flash, pageStart, pageSize);
  std::vector<uint8_t> buffer(pageSize, 0xFF);
  for (uint32_t i = 0; i < data.size(); ++i) buffer[(start + i) % pageSize] = data[i];
  // Without an erase, programming can only clear bits.
  for (uint32_t i = 0; i < pageSize; ++i) page[i] &= buffer[i];
  target_.Write(TargetMemory::Flash, pageStart, page);
  result.busy += microseconds{profile_.times.flashPageUs};
  result.changed = true;
}

IspResult IspEngine::ReadFlash(std::span<const uint8_t> args, const IspConditions& conditions) {
  if (args.size() != 3) return Answer(kIspReadFlash, kIspStatusFailed);
  const uint32_t count = BigEndian(args.first(2));
  IspResult result = Answer(kIspReadFlash, kIspStatusOk);
  TakeExtendedAddress();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t byte = target_.ReadByte(TargetMemory::Flash, FlashByteAddress(i));
    result.answer.push_back(conditions.unreadable ? 0xFF : byte);
  }
  result.answer.push_back(kIspStatusOk);
  address_ += (count + 1) / 2;
  result.busy = ShiftTime(count, conditions);
  return result;
}

// As flash, with the byte write (C0) every part has in word mode; page mode only on a part
// whose own EEPROM instructions are the page load and write (the older parts have none).
// A page takes the low address bits: bytes beyond it wrap around in the page buffer.
IspResult IspEngine::ProgramEeprom(std::span<const uint8_t> args, const IspConditions& conditions) {
  if (args.size() < kProgramFields || args.size() - kProgramFields != BigEndian(args.first(2)) ||
      profile_.isp == nullptr) {
    return Answer(kIspProgramEeprom, kIspStatusFailed);
  }
  const uint8_t mode = args[kModeField];
  const auto data = args.subspan(kProgramFields);
  IspResult result = Answer(kIspProgramEeprom, kIspStatusOk);
  const uint32_t start = address_ % profile_.eepromSize;
  address_ += static_cast<uint32_t>(data.size());
  const bool pageMode = (mode & kPageModeBit) != 0;
  const IspProgramValues& own = profile_.isp->eeprom;
  const bool known = pageMode ? (own.mode & kPageModeBit) && (mode & kWritePageBit) &&
                                    args[kFirstInstruction] == own.instructions[0] &&
                                    args[kFirstInstruction + 1] == own.instructions[1]
                              : args[kFirstInstruction] == kWriteEepromByte;
  result.busy = ShiftTime(data.size() + (pageMode ? 1 : 0), conditions);
  const uint32_t pageSize = pageMode ? std::max<uint32_t>(profile_.eepromPageSize, 1) : profile_.eepromSize;
  const uint32_t pageStart = pageMode ? start - start % pageSize : 0;
  const auto at = [&](uint32_t i) { return pageStart + (start - pageStart + i) % pageSize; };
  if (known && !conditions.locked) {
    for (uint32_t i = 0; i < data.size(); ++i) target_.WriteByte(TargetMemory::Eeprom, at(i), data[i]);
  }
  result.answer[1] = WaitStatus(mode, args, TargetMemory::Eeprom, start, data);
  if (!known || conditions.locked) return result;
  const size_t writes = pageMode ? 1 : data.size();
  result.busy += microseconds{profile_.times.eepromPageUs} * writes;
  result.changed = true;
  return result;
}

IspResult IspEngine::ReadEeprom(std::span<const uint8_t> args, const IspConditions& conditions) {
  if (args.size() != 3) return Answer(kIspReadEeprom, kIspStatusFailed);
  const uint32_t count = BigEndian(args.first(2));
  IspResult result = Answer(kIspReadEeprom, kIspStatusOk);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t byte = target_.ReadByte(TargetMemory::Eeprom, (address_ + i) % profile_.eepromSize);
    result.answer.push_back(conditions.unreadable ? 0xFF : byte);
  }
  result.answer.push_back(kIspStatusOk);
  address_ += count;
  result.busy = ShiftTime(count, conditions);
  return result;
}

IspResult IspEngine::ProgramFuseOrLock(uint8_t id, std::span<const uint8_t> args, const IspConditions& conditions) {
  if (args.size() != 4) return Answer(id, kIspStatusFailed);
  IspResult result = {{id, kIspStatusOk, kIspStatusOk}, ShiftTime(1, conditions), false, false};
  if (args[0] != kWriteFusePrefix) return result;
  const uint8_t value = args[3];
  if (args[1] == kWriteLockSecond) {
    // Lock bits can only be programmed; a chip erase clears them.
    target_.WriteByte(TargetMemory::Lock, 0, static_cast<uint8_t>(target_.ReadByte(TargetMemory::Lock, 0) & value));
  } else if (const auto fuse = FuseOfWrite(args[1]); fuse && *fuse < profile_.FuseCount() && !conditions.locked) {
    uint8_t written = value;
    // SPIEN cannot be reached in serial programming mode: it keeps its value.
    if (const FuseFieldInfo* spien = FindFuseField(profile_, "SPIEN"); spien && spien->byte == *fuse) {
      const uint8_t current = target_.ReadByte(TargetMemory::Fuses, *fuse);
      written = static_cast<uint8_t>((value & ~spien->mask) | (current & spien->mask));
    }
    target_.WriteByte(TargetMemory::Fuses, *fuse, written);
  } else {
    return result;
  }
  result.busy += microseconds{profile_.times.fuseUs};
  result.changed = true;
  return result;
}

void IspEngine::TakeExtendedAddress() {
  if (extendedPending_) extendedByte_ = static_cast<uint8_t>(address_ >> 16);
  extendedPending_ = false;
}

// The flash byte that many bytes on from the loaded address: the emulator counts on over the
// whole address, the part takes its low 16 bits with the extended byte it keeps.
uint32_t IspEngine::FlashByteAddress(uint32_t offset) const {
  const uint32_t word = (address_ + offset / 2) & 0xFFFFu;
  return ((uint32_t{extendedByte_} << 16 | word) * 2 + offset % 2) % profile_.flashSize;
}

// A part out of step decodes nothing the emulator shifts in: the emulator, which cannot tell,
// answers OK, the reads give what MISO idles at (0xFF) and nothing is written. The
// datasheets give no such case; a silent wrong answer is the worse one for the host.
IspResult IspEngine::OutOfStep(uint8_t id, std::span<const uint8_t> args, const IspConditions& conditions) const {
  IspResult result = Answer(id, kIspStatusOk);
  switch (id) {
    case kIspReadFlash:
    case kIspReadEeprom: {
      const uint32_t count = args.size() == 3 ? BigEndian(args.first(2)) : 0;
      result.answer.insert(result.answer.end(), count, 0xFF);
      result.answer.push_back(kIspStatusOk);
      result.busy = ShiftTime(count, conditions);
      break;
    }
    case kIspProgramFlash:
    case kIspProgramEeprom:
      result.busy = ShiftTime(args.size() > kProgramFields ? args.size() - kProgramFields : 0, conditions);
      break;
    case kIspProgramFuse:
    case kIspProgramLock:
      result.answer.push_back(kIspStatusOk);
      break;
    case kIspChipErase:
      break;
    default:  // the one-byte reads
      result.answer.insert(result.answer.end(), {0xFF, kIspStatusOk});
      break;
  }
  return result;
}

// Fields: the answer index (RetAddr), then the read instruction (AVR068, CMD_READ_FUSE_ISP).
// An index other than the fourth byte gives an echo of the instruction, or outside the four
// bytes nothing received: either way a wrong value, reported as read.
IspResult IspEngine::ReadByte(uint8_t id, std::span<const uint8_t> args) {
  if (args.size() != 5) return Answer(id, kIspStatusFailed);
  const uint8_t answerIndex = args[0];
  const auto instruction = args.subspan(1);
  uint8_t value = 0xFF;
  const uint8_t first = instruction[0];
  const auto head = static_cast<uint16_t>(first << 8 | instruction[1]);
  if (head == kReadLowFuse) {
    value = target_.ReadByte(TargetMemory::Fuses, 0);
  } else if (head == kReadHighFuse) {
    value = target_.ReadByte(TargetMemory::Fuses, 1);
  } else if (head == kReadExtendedFuse) {
    if (profile_.hasExtendedFuse) value = target_.ReadByte(TargetMemory::Fuses, 2);
  } else if (head == kReadLockBits) {
    value = target_.ReadByte(TargetMemory::Lock, 0);
  } else if (first == kReadSignatureByte || first == kReadCalibrationByte) {
    const TargetMemory memory = first == kReadSignatureByte ? TargetMemory::Signature : TargetMemory::Osccal;
    if (instruction[2] < target_.Size(memory)) value = target_.ReadByte(memory, instruction[2]);
  }
  const uint8_t answered = AnswerByte(ShiftedOut(instruction, value), answerIndex).value_or(0x00);
  return {{id, kIspStatusOk, answered, kIspStatusOk}, microseconds{0}, false, false};
}

}  // namespace mkii::sim
