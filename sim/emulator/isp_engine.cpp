// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/emulator/isp_engine.h"

#include <algorithm>
#include <array>
#include <optional>

namespace mkii::sim {
namespace {

using std::chrono::microseconds;

// The datasheets' serial programming instructions, as far as the part decodes them.
constexpr uint8_t kWriteFusePrefix = 0xAC;
constexpr uint8_t kEnableSecond = 0x53;
constexpr uint8_t kEraseSecond = 0x80;
constexpr uint8_t kLoadFlashPage = 0x40;
constexpr uint8_t kWriteFlashPage = 0x4C;
constexpr uint8_t kWriteEepromByte = 0xC0;
constexpr uint8_t kLoadEepromPage = 0xC1;
constexpr uint8_t kWriteEepromPage = 0xC2;
constexpr uint8_t kPageModeBit = 0x01;
constexpr uint8_t kWritePageBit = 0x80;
constexpr uint64_t kInstructionBits = 32;
// Load address: bit 31 has the emulator send the part's Load Extended Address instruction
// (0x4D) before the next flash command. The part keeps that byte, bits 16 to 23 of the word
// address, until the instruction comes again (ATmega2560 datasheet, serial programming:
// "the command needs only be issued for the first page, and when crossing the 64KWord
// boundary"); the flash instructions carry the low 16 bits only.
constexpr uint32_t kExtendedAddressBit = 0x80000000u;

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
    case 0xA0:
      return 0;
    case 0xA8:
      return 1;
    case 0xA4:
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

IspResult IspEngine::EnterProgrammingMode(std::span<const uint8_t> args, const IspConditions& conditions) {
  if (args.size() != 11) return Answer(kIspEnterProgMode, kIspStatusFailed);
  const bool enableInstruction = args[7] == kWriteFusePrefix && args[8] == kEnableSecond;
  if (!conditions.answers || !conditions.sckFollowed || !enableInstruction) {
    programming_ = false;
    return Answer(kIspEnterProgMode, kIspStatusFailed);
  }
  programming_ = true;
  inStep_ = true;
  extendedByte_ = 0;  // the reset pulse clears the part's registers
  IspResult result = Answer(kIspEnterProgMode, kIspStatusOk);
  result.busy = microseconds{(args[1] + args[2]) * 1000} + ShiftTime(1, conditions);  // stabilise, execute
  return result;
}

IspResult IspEngine::ChipErase() {
  target_.Fill(TargetMemory::Flash, 0xFF);
  std::array<uint8_t, 3> fuses{};
  for (uint8_t byte = 0; byte < profile_.FuseCount(); ++byte) fuses[byte] = target_.ReadByte(TargetMemory::Fuses, byte);
  const auto inUse = std::span<const uint8_t>(fuses).first(profile_.FuseCount());
  if (!FuseFieldProgrammed(profile_, "EESAVE", inUse)) target_.Fill(TargetMemory::Eeprom, 0xFF);
  target_.Fill(TargetMemory::Lock, 0xFF);
  IspResult result = Answer(kIspChipErase, kIspStatusOk);
  result.busy = microseconds{profile_.times.chipEraseUs};
  result.changed = true;
  return result;
}

// The page buffer takes the low address bits only: bytes beyond the page wrap around in it,
// and the page written is the one of the loaded address.
IspResult IspEngine::ProgramFlash(std::span<const uint8_t> args, const IspConditions& conditions) {
  if (args.size() < 9 || args.size() - 9 != BigEndian(args.first(2))) return Answer(kIspProgramFlash, kIspStatusFailed);
  const uint8_t mode = args[2];
  const auto data = args.subspan(9);
  IspResult result = Answer(kIspProgramFlash, kIspStatusOk);
  result.busy = ShiftTime(data.size() + 1, conditions);
  const uint32_t pageSize = profile_.flashPageSize;
  TakeExtendedAddress();
  const uint32_t start = FlashByteAddress(0);
  address_ += static_cast<uint32_t>(data.size() / 2);
  const bool pageWrite =
      (mode & kPageModeBit) && (mode & kWritePageBit) && args[4] == kLoadFlashPage && args[5] == kWriteFlashPage;
  if (!pageWrite || conditions.locked) return result;
  const uint32_t pageStart = start - start % pageSize;
  auto page = target_.Read(TargetMemory::Flash, pageStart, pageSize);
  std::vector<uint8_t> buffer(pageSize, 0xFF);
  for (uint32_t i = 0; i < data.size(); ++i) buffer[(start + i) % pageSize] = data[i];
  // Without an erase, programming can only clear bits.
  for (uint32_t i = 0; i < pageSize; ++i) page[i] &= buffer[i];
  target_.Write(TargetMemory::Flash, pageStart, page);
  result.busy += microseconds{profile_.times.flashPageUs};
  result.changed = true;
  return result;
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

IspResult IspEngine::ProgramEeprom(std::span<const uint8_t> args, const IspConditions& conditions) {
  if (args.size() < 9 || args.size() - 9 != BigEndian(args.first(2))) {
    return Answer(kIspProgramEeprom, kIspStatusFailed);
  }
  const uint8_t mode = args[2];
  const auto data = args.subspan(9);
  IspResult result = Answer(kIspProgramEeprom, kIspStatusOk);
  const uint32_t start = address_;
  address_ += static_cast<uint32_t>(data.size());
  const bool pageMode = (mode & kPageModeBit) != 0;
  const bool known = pageMode ? args[4] == kLoadEepromPage && args[5] == kWriteEepromPage : args[4] == kWriteEepromByte;
  result.busy = ShiftTime(data.size() + (pageMode ? 1 : 0), conditions);
  if (!known || conditions.locked) return result;
  for (uint32_t i = 0; i < data.size(); ++i)
    target_.WriteByte(TargetMemory::Eeprom, (start + i) % profile_.eepromSize, data[i]);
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
  if (args[1] == 0xE0) {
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
      result.busy = ShiftTime(args.size() > 9 ? args.size() - 9 : 0, conditions);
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

IspResult IspEngine::ReadByte(uint8_t id, std::span<const uint8_t> args) {
  if (args.size() != 5) return Answer(id, kIspStatusFailed);
  const auto instruction = args.subspan(1);
  uint8_t value = 0xFF;
  const uint8_t first = instruction[0];
  const uint8_t second = instruction[1];
  if (first == 0x50 && second == 0x00) {
    value = target_.ReadByte(TargetMemory::Fuses, 0);
  } else if (first == 0x58 && second == 0x08) {
    value = target_.ReadByte(TargetMemory::Fuses, 1);
  } else if (first == 0x50 && second == 0x08) {
    if (profile_.hasExtendedFuse) value = target_.ReadByte(TargetMemory::Fuses, 2);
  } else if (first == 0x58 && second == 0x00) {
    value = target_.ReadByte(TargetMemory::Lock, 0);
  } else if (first == 0x30 || first == 0x38) {
    const TargetMemory memory = first == 0x30 ? TargetMemory::Signature : TargetMemory::Osccal;
    if (instruction[2] < target_.Size(memory)) value = target_.ReadByte(memory, instruction[2]);
  }
  return {{id, kIspStatusOk, value, kIspStatusOk}, microseconds{0}, false, false};
}

}  // namespace mkii::sim
