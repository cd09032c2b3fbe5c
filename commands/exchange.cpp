// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/exchange.h"

#include <algorithm>

#include "commands/host_report.h"
#include "commands/memory.h"
#include "link/frame.h"

namespace mkii {
namespace {

using std::chrono::milliseconds;

enum class Verdict { Accept, Drop, Fail };

// Reads frames into a buffer of its own until classify accepts or fails one, copying the
// accepted one out. Timed-out reads use up budget; dropped frames count towards the limit.
template <typename Classify>
bool ScanFrames(EmulatorDevice& device, std::span<uint8_t> buffer, uint32_t& received, milliseconds budget,
                Classify classify) {
  std::array<uint8_t, kScanReadSize> scratch;
  int dropped = 0;
  while (budget > milliseconds::zero() && dropped < kScanDropLimit) {
    const milliseconds timeout = std::min(budget, milliseconds(kScanReadTimeoutMs));
    uint32_t count = 0;
    const usb::Status status =
        device.BulkRead(scratch.data(), kScanReadSize, count, static_cast<uint32_t>(timeout.count()));
    if (status == usb::kTimeout) {
      budget -= timeout;
      continue;
    }
    if (status != usb::kSuccess) return false;
    const auto frame = std::span<const uint8_t>(scratch).first(std::min<size_t>(count, scratch.size()));
    switch (classify(frame)) {
      case Verdict::Drop:
        ++dropped;
        continue;
      case Verdict::Fail:
        return false;
      case Verdict::Accept:
        if (frame.size() > buffer.size()) return false;
        std::copy(frame.begin(), frame.end(), buffer.begin());
        received = static_cast<uint32_t>(frame.size());
        return true;
    }
  }
  return false;
}

// Replies are told apart by number only: older ones are late, 0xFFFF is an event.
Verdict ClassifyForReply(std::span<const uint8_t> frame, uint16_t awaited) {
  const auto sequence = PeekSequence(frame);
  if (!sequence || *sequence < awaited || *sequence == kEventSequence) return Verdict::Drop;
  return *sequence == awaited ? Verdict::Accept : Verdict::Fail;
}

Verdict ClassifyForEvent(std::span<const uint8_t> frame, uint8_t eventCode) {
  const auto sequence = PeekSequence(frame);
  if (!sequence) return Verdict::Drop;
  if (*sequence == kEventSequence) {
    const bool wanted = frame.size() > kFrameHeaderSize && frame[kFrameHeaderSize] == eventCode;
    return wanted ? Verdict::Accept : Verdict::Drop;
  }
  // A reply newer than any number handed out means the link is out of step.
  return *sequence > PendingSequenceNumber() ? Verdict::Fail : Verdict::Drop;
}

}  // namespace

bool ReadMatchingResponse(EmulatorDevice& device, uint16_t sequence, std::span<uint8_t> buffer, uint32_t& received) {
  const bool found =
      ScanFrames(device, buffer, received, kScanTimeoutBudget,
                 [sequence](std::span<const uint8_t> frame) { return ClassifyForReply(frame, sequence); });
  if (!found) device.MarkOutOfStep();
  return found;
}

bool ReadEventFrame(EmulatorDevice& device, uint8_t eventCode, std::span<uint8_t> buffer, uint32_t& received,
                    std::chrono::milliseconds limit) {
  const bool found = ScanFrames(device, buffer, received, limit, [eventCode](std::span<const uint8_t> frame) {
    return ClassifyForEvent(frame, eventCode);
  });
  if (!found) device.MarkOutOfStep();
  return found;
}

namespace {

template <typename ReadOnce>
bool ReadBreakEvent(ReadOnce readOnce) {
  EmulatorDevice* device = GetEmulatorDevice();
  if (device == nullptr) return false;
  std::array<uint8_t, kScanReadSize> scratch;
  uint32_t count = 0;
  if (readOnce(*device, scratch, count) != usb::kSuccess) return false;
  const auto frame = std::span<const uint8_t>(scratch).first(std::min<size_t>(count, scratch.size()));
  return ClassifyForEvent(frame, kEventBreak) == Verdict::Accept && frame.size() <= kBreakEventFrameSize;
}

}  // namespace

bool WaitForBreakEvent(std::chrono::milliseconds limit, const ManualResetEvent& interrupt) {
  return ReadBreakEvent([&](EmulatorDevice& device, std::span<uint8_t> scratch, uint32_t& count) {
    return device.BulkReadUnlessSet(scratch.data(), static_cast<uint32_t>(scratch.size()), count,
                                    static_cast<uint32_t>(limit.count()), interrupt);
  });
}

bool PollBreakEvent() {
  return ReadBreakEvent([](EmulatorDevice& device, std::span<uint8_t> scratch, uint32_t& count) {
    return device.BulkRead(scratch.data(), static_cast<uint32_t>(scratch.size()), count, kBreakEventPollMs);
  });
}

std::optional<uint8_t> GetResponseCode(uint16_t sequence, std::span<const uint8_t> received) {
  const auto frame = DecodeFrame(received);
  if (!frame || frame->sequence != sequence || frame->body.empty()) return std::nullopt;
  return frame->body[0];
}

bool CheckOkResponse(uint16_t sequence, std::span<const uint8_t> received) {
  return GetResponseCode(sequence, received) == kRspOk;
}

bool DecodeSignOnResponse(uint16_t sequence, std::span<const uint8_t> received, SignOnInfo& info) {
  const auto frame = DecodeFrame(received);
  if (!frame || frame->sequence != sequence || frame->body.empty()) return false;
  if (frame->body[0] == kRspOk) return true;
  if (frame->body[0] != kRspSignOn || frame->body.size() < info.header.size()) return false;
  std::copy_n(frame->body.begin(), info.header.size(), info.header.begin());
  const auto text = frame->body.subspan(info.header.size());
  info.deviceId.assign(text.begin(), std::find(text.begin(), text.end(), uint8_t{0}));
  return true;
}

AgentStatus SignOn(SignOnInfo* info) {
  return RunGuarded([info] {
    const std::array<uint8_t, 1> body{kCmdSignOn};
    Reply reply;
    const AgentStatus status = ExchangeCommand(body, kSignOnRules, kLongReplySize, 0, reply);
    if (status != kStatusOk) return status;
    SignOnInfo decoded;
    if (!DecodeSignOnResponse(reply.sequence, reply.bytes, decoded)) return kStatusFailed;
    if (info != nullptr) *info = std::move(decoded);
    return kStatusOk;
  });
}

AgentStatus SignOff() {
  return RunGuarded([] {
    const std::array<uint8_t, 1> body{kCmdSignOff};
    return ExchangeForOk(body, kSignOffRules, kLongReplySize);
  });
}

std::optional<SentCommand> SendCommand(std::span<const uint8_t> body) {
  EmulatorDevice* device = GetEmulatorDevice();
  if (device == nullptr) return std::nullopt;
  device->DrainIfOutOfStep();
  const uint16_t sequence = NextSequenceNumber();
  std::vector<uint8_t> frame = EncodeFrame(sequence, body);
  uint32_t transferred = 0;
  const usb::Status status = device->BulkWrite(frame.data(), static_cast<uint32_t>(frame.size()), transferred);
  return SentCommand{device, sequence, status};
}

namespace {

AgentStatus ExchangeOnce(std::span<const uint8_t> body, const ExchangeRules& rules, uint32_t replySize,
                         uint32_t timeoutMs, Reply& reply) {
  const auto sent = SendCommand(body);
  if (!sent) return kStatusNoDevice;
  reply.sequence = sent->sequence;
  reply.bytes.assign(replySize, 0);
  const bool writeFailed = sent->writeStatus != usb::kSuccess;
  if (writeFailed) sent->device->MarkOutOfStep();
  if (writeFailed && rules.reportTransferFailures) ReportTransferFailure(sent->writeStatus);
  if (writeFailed && !rules.readAfterFailedWrite) return rules.writeFailure;

  uint32_t received = 0;
  if (rules.matchingRead) {
    if (!ReadMatchingResponse(*sent->device, sent->sequence, reply.bytes, received)) return rules.readFailure;
    reply.bytes.resize(received);
    return kStatusOk;
  }
  const usb::Status readStatus = sent->device->BulkRead(reply.bytes.data(), replySize, received, timeoutMs);
  reply.bytes.resize(std::min(received, replySize));
  const bool readFailed = readStatus != usb::kSuccess;
  // A frame that does not answer this command means its own reply may still come.
  if (readFailed || PeekSequence(reply.bytes) != sent->sequence) sent->device->MarkOutOfStep();
  if (readFailed && rules.reportTransferFailures) ReportTransferFailure(readStatus);
  if (writeFailed && rules.writeFailureDecides) return rules.writeFailure;
  return readFailed ? rules.readFailure : kStatusOk;
}

}  // namespace

AgentStatus ExchangeCommand(std::span<const uint8_t> body, const ExchangeRules& rules, uint32_t replySize,
                            uint32_t timeoutMs, Reply& reply) {
  const AgentStatus status = ExchangeOnce(body, rules, replySize, timeoutMs, reply);
  if (status != kStatusOk) ForgetFlashPagesAfterFailure();
  return status;
}

void ForgetFlashPagesAfterFailure() { InvalidateFlashPageCache(); }

AgentStatus ExchangeForOk(std::span<const uint8_t> body, const ExchangeRules& rules, uint32_t replySize,
                          uint32_t timeoutMs) {
  Reply reply;
  const AgentStatus status = ExchangeCommand(body, rules, replySize, timeoutMs, reply);
  if (status != kStatusOk) return status;
  if (CheckOkResponse(reply.sequence, reply.bytes)) return kStatusOk;
  ForgetFlashPagesAfterFailure();
  return kStatusFailed;
}

void ReportTransferFailure(usb::Status status) { ReportToHost("%s\r\n", Stat2Str(status).c_str()); }

}  // namespace mkii
