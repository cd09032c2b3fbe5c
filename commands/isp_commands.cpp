// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/isp_commands.h"

#include <algorithm>
#include <array>
#include <optional>

#include "commands/exchange.h"
#include "commands/parameters.h"
#include "link/frame.h"

namespace mkii {
namespace {

// The datasheets' serial programming instructions (four bytes each). Flash and EEPROM
// program instructions are the part's own (IspParameters); the emulator sets the flash
// byte-select bit for each byte.
constexpr std::array<uint8_t, 4> kProgrammingEnable{0xAC, 0x53, 0x00, 0x00};
constexpr std::array<uint8_t, 4> kChipEraseInstruction{0xAC, 0x80, 0x00, 0x00};
constexpr uint8_t kReadFlashByte = 0x20;
constexpr uint8_t kReadEepromByte = 0xA0;
constexpr std::array<std::array<uint8_t, 2>, 3> kWriteFuse{{{0xAC, 0xA0}, {0xAC, 0xA8}, {0xAC, 0xA4}}};
constexpr std::array<std::array<uint8_t, 2>, 3> kReadFuse{{{0x50, 0x00}, {0x58, 0x08}, {0x50, 0x08}}};
constexpr std::array<uint8_t, 2> kWriteLock{0xAC, 0xE0};
constexpr std::array<uint8_t, 2> kReadLock{0x58, 0x00};
constexpr uint8_t kReadSignatureByte = 0x30;
constexpr uint8_t kReadCalibrationByte = 0x38;

// Mode byte (AVR068): bit 0 page mode; bit 7, write the page after the load, is left to
// the host. Each program command here carries the whole page, so it writes it.
constexpr uint8_t kPageModeBit = 0x01;
constexpr uint8_t kWritePageBit = 0x80;
constexpr uint8_t kLeaveDelayMs = 1;

constexpr uint32_t kEnterTimeoutMs = 2000;  // stabilise delay and sync loops on a slow SCK

// What the emulator's address count and the part's extended address byte hold, as far as
// the exchanges since the last load address tell.
struct LoadedAddress {
  std::optional<uint32_t> next;  // without isp::kExtendedAddress
  std::optional<uint8_t> extended;
};
LoadedAddress loaded;

void ForgetLoadedAddress() { loaded = {}; }

// A flash or EEPROM command moved the count on: by words of flash, bytes of EEPROM.
void Advance(AgentStatus status, size_t units) {
  if (status != kStatusOk || !loaded.next) {
    ForgetLoadedAddress();
    return;
  }
  *loaded.next += static_cast<uint32_t>(units);
}

void AppendBigEndian16(std::vector<uint8_t>& body, size_t value) {
  body.push_back(static_cast<uint8_t>(value >> 8));
  body.push_back(static_cast<uint8_t>(value));
}

bool FitsBlock(size_t count) { return count > 0 && count <= isp::kMaxBlock; }

AgentStatus Refused(IspOutcome* outcome, uint8_t response, uint8_t status) {
  if (outcome != nullptr) *outcome = {response, status};
  return kStatusFailed;
}

// An answer of id and status only.
AgentStatus Simple(std::vector<uint8_t> command, IspOutcome* outcome) {
  std::vector<uint8_t> answer;
  return ExchangeIspPacket(command, 2, false, answer, outcome);
}

// A one-byte read (fuse, lock, signature, calibration): id, OK, value, OK. The part's poll
// index says which of the four bytes the part sends back holds the value.
AgentStatus ReadOne(uint8_t id, uint8_t pollIndex, std::array<uint8_t, 4> instruction, uint8_t& value,
                    IspOutcome* outcome) {
  std::vector<uint8_t> command{id, pollIndex};
  command.insert(command.end(), instruction.begin(), instruction.end());
  std::vector<uint8_t> answer;
  const AgentStatus status = ExchangeIspPacket(command, 4, true, answer, outcome);
  if (status == kStatusOk) value = answer[2];
  return status;
}

AgentStatus ReadBlock(uint8_t id, uint8_t instruction, std::span<uint8_t> destination, IspOutcome* outcome) {
  if (!FitsBlock(destination.size())) return kStatusFailed;
  std::vector<uint8_t> command{id};
  AppendBigEndian16(command, destination.size());
  command.push_back(instruction);
  std::vector<uint8_t> answer;
  const AgentStatus status = ExchangeIspPacket(command, destination.size() + 3, true, answer, outcome);
  if (status == kStatusOk) std::copy_n(answer.begin() + 2, destination.size(), destination.begin());
  return status;
}

// The program command's fields from the part's values: a paged write writes its page.
AgentStatus ProgramBlock(uint8_t id, const IspProgramValues& values, std::span<const uint8_t> data,
                         IspOutcome* outcome) {
  if (!FitsBlock(data.size())) return kStatusFailed;
  std::vector<uint8_t> command{id};
  AppendBigEndian16(command, data.size());
  const uint8_t mode = (values.mode & kPageModeBit) ? static_cast<uint8_t>(values.mode | kWritePageBit) : values.mode;
  command.insert(command.end(), {mode, values.delayMs});
  command.insert(command.end(), values.instructions.begin(), values.instructions.end());
  command.insert(command.end(), values.pollValues.begin(), values.pollValues.end());
  command.insert(command.end(), data.begin(), data.end());
  return Simple(std::move(command), outcome);
}

}  // namespace

const IspTiming& IspTimingFor(const DeviceProfile& part) {
  return part.isp != nullptr ? *part.isp : *DefaultDeviceProfile().isp;
}

size_t IspEepromBlock(const DeviceProfile& part, uint32_t address) {
  if (!(IspTimingFor(part).eeprom.mode & kPageModeBit) || part.eepromPageSize == 0) return isp::kMaxBlock;
  return part.eepromPageSize - address % part.eepromPageSize;
}

AgentStatus IspSetClock(uint8_t setting) {
  const std::array<uint8_t, 1> value{setting};
  return SetParameter(kParamJtagClock, value);
}

AgentStatus ExchangeIspPacket(std::span<const uint8_t> command, size_t answerSize, bool endsWithStatus,
                              std::vector<uint8_t>& answer, IspOutcome* outcome) {
  if (command.empty() || answerSize < 2 || answerSize > 0xFFFF) return kStatusFailed;
  const AgentStatus result = RunGuarded([&] {
    std::vector<uint8_t> body{kCmdIspPacket, static_cast<uint8_t>(answerSize), static_cast<uint8_t>(answerSize >> 8)};
    body.insert(body.end(), command.begin(), command.end());
    Reply reply;
    const uint32_t replySize = static_cast<uint32_t>(answerSize) + 1 + kOkReplySize;
    const uint32_t timeout = command[0] == isp::kEnterProgrammingMode ? kEnterTimeoutMs : kReplyTimeoutMs;
    const AgentStatus status = ExchangeCommand(body, kTransferRules, replySize, timeout, reply);
    if (status != kStatusOk) return status;
    const auto frame = DecodeFrame(reply.bytes);
    if (!frame || frame->sequence != reply.sequence || frame->body.empty()) return kStatusFailed;
    const auto replyBody = frame->body.first(std::min<size_t>(frame->body.size(), reply.bytes.size()));
    if (replyBody[0] != kRspSpiData) return Refused(outcome, replyBody[0], isp::kStatusOk);
    const auto carried = replyBody.subspan(1);
    if (carried.size() < 2 || carried[0] != command[0]) return Refused(outcome, kRspSpiData, isp::kStatusFailed);
    if (carried[1] != isp::kStatusOk) return Refused(outcome, kRspSpiData, carried[1]);
    if (carried.size() != answerSize) return Refused(outcome, kRspSpiData, isp::kStatusFailed);
    if (endsWithStatus && carried.back() != isp::kStatusOk) return Refused(outcome, kRspSpiData, carried.back());
    answer.assign(carried.begin(), carried.end());
    if (outcome != nullptr) *outcome = {kRspSpiData, isp::kStatusOk};
    return kStatusOk;
  });
  if (result != kStatusOk) ForgetLoadedAddress();
  return result;
}

AgentStatus IspEnterProgrammingMode(const IspTiming& timing, IspOutcome* outcome) {
  ForgetLoadedAddress();
  std::vector<uint8_t> command{isp::kEnterProgrammingMode, timing.timeoutMs, timing.stabiliseDelayMs,
                               timing.commandDelayMs,      timing.syncLoops, timing.byteDelayMs,
                               timing.pollValue,           timing.pollIndex};
  command.insert(command.end(), kProgrammingEnable.begin(), kProgrammingEnable.end());
  return Simple(std::move(command), outcome);
}

AgentStatus IspLeaveProgrammingMode(IspOutcome* outcome) {
  ForgetLoadedAddress();
  return Simple({isp::kLeaveProgrammingMode, kLeaveDelayMs, kLeaveDelayMs}, outcome);
}

AgentStatus IspChipErase(const IspTiming& timing, IspOutcome* outcome) {
  std::vector<uint8_t> command{isp::kChipErase, timing.eraseDelayMs, timing.erasePollMethod};
  command.insert(command.end(), kChipEraseInstruction.begin(), kChipEraseInstruction.end());
  return Simple(std::move(command), outcome);
}

AgentStatus IspLoadAddress(uint32_t address, IspOutcome* outcome) {
  const AgentStatus status =
      Simple({isp::kLoadAddress, static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
              static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)},
             outcome);
  if (status == kStatusOk) {
    loaded.next = address & ~isp::kExtendedAddress;
    if (address & isp::kExtendedAddress) loaded.extended = static_cast<uint8_t>(address >> 16);
  }
  return status;
}

AgentStatus IspSeekAddress(uint32_t address, IspOutcome* outcome) {
  const bool extended = (address & isp::kExtendedAddress) != 0;
  const bool there = loaded.next == (address & ~isp::kExtendedAddress) &&
                     (!extended || loaded.extended == static_cast<uint8_t>(address >> 16));
  if (there) {
    if (outcome != nullptr) *outcome = {kRspSpiData, isp::kStatusOk};
    return kStatusOk;
  }
  return IspLoadAddress(address, outcome);
}

AgentStatus IspProgramFlash(std::span<const uint8_t> page, const IspTiming& timing, IspOutcome* outcome) {
  if (page.size() % 2 != 0) return kStatusFailed;  // the page buffer takes whole words
  const AgentStatus status = ProgramBlock(isp::kProgramFlash, timing.flash, page, outcome);
  Advance(status, page.size() / 2);
  return status;
}

AgentStatus IspReadFlash(std::span<uint8_t> destination, IspOutcome* outcome) {
  const AgentStatus status = ReadBlock(isp::kReadFlash, kReadFlashByte, destination, outcome);
  // An odd count ends within a word: where the count then stands is the emulator's to say.
  Advance(destination.size() % 2 == 0 ? status : kStatusFailed, destination.size() / 2);
  return status;
}

AgentStatus IspProgramEeprom(std::span<const uint8_t> data, const IspTiming& timing, IspOutcome* outcome) {
  const AgentStatus status = ProgramBlock(isp::kProgramEeprom, timing.eeprom, data, outcome);
  Advance(status, data.size());
  return status;
}

AgentStatus IspReadEeprom(std::span<uint8_t> destination, IspOutcome* outcome) {
  const AgentStatus status = ReadBlock(isp::kReadEeprom, kReadEepromByte, destination, outcome);
  Advance(status, destination.size());
  return status;
}

AgentStatus IspProgramFuse(uint8_t fuse, uint8_t value, IspOutcome* outcome) {
  if (fuse >= kWriteFuse.size()) return kStatusFailed;
  std::vector<uint8_t> answer;
  const std::array<uint8_t, 5> command{isp::kProgramFuse, kWriteFuse[fuse][0], kWriteFuse[fuse][1], 0x00, value};
  return ExchangeIspPacket(command, 3, true, answer, outcome);
}

AgentStatus IspReadFuse(const IspTiming& timing, uint8_t fuse, uint8_t& value, IspOutcome* outcome) {
  if (fuse >= kReadFuse.size()) return kStatusFailed;
  return ReadOne(isp::kReadFuse, timing.fusePollIndex, {kReadFuse[fuse][0], kReadFuse[fuse][1], 0x00, 0x00}, value,
                 outcome);
}

AgentStatus IspProgramLock(uint8_t value, IspOutcome* outcome) {
  std::vector<uint8_t> answer;
  const std::array<uint8_t, 5> command{isp::kProgramLock, kWriteLock[0], kWriteLock[1], 0x00, value};
  return ExchangeIspPacket(command, 3, true, answer, outcome);
}

AgentStatus IspReadLock(const IspTiming& timing, uint8_t& value, IspOutcome* outcome) {
  return ReadOne(isp::kReadLock, timing.lockPollIndex, {kReadLock[0], kReadLock[1], 0x00, 0x00}, value, outcome);
}

AgentStatus IspReadSignature(const IspTiming& timing, uint8_t index, uint8_t& value, IspOutcome* outcome) {
  if (index > 2) return kStatusFailed;
  return ReadOne(isp::kReadSignature, timing.signaturePollIndex, {kReadSignatureByte, 0x00, index, 0x00}, value,
                 outcome);
}

AgentStatus IspReadOsccal(const IspTiming& timing, uint8_t index, uint8_t& value, IspOutcome* outcome) {
  if (index > 3) return kStatusFailed;
  return ReadOne(isp::kReadOsccal, timing.osccalPollIndex, {kReadCalibrationByte, 0x00, index, 0x00}, value, outcome);
}

}  // namespace mkii
