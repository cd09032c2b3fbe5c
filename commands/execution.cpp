// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/execution.h"

#include <array>
#include <initializer_list>

#include "commands/exchange.h"
#include "link/frame.h"

namespace mkii {
namespace {

enum class BreakEvent { NotAwaited, Optional, Required };

// The break event's program counter: the four bytes after the event code.
constexpr std::size_t kBreakEventPcOffset = 9;

// The exchange shared by these commands; a reply other than OK is a failure. stoppedAt gets
// the program counter of the break event awaited, when one came.
AgentStatus ExchangeControl(std::span<const uint8_t> body, BreakEvent breakEvent,
                            std::optional<uint32_t>* stoppedAt = nullptr) {
  if (stoppedAt != nullptr) stoppedAt->reset();
  return RunGuarded([&] {
    const AgentStatus status = ExchangeForOk(body, kControlRules, kOkReplySize);
    if (status != kStatusOk || breakEvent == BreakEvent::NotAwaited) return status;
    EmulatorDevice* device = GetEmulatorDevice();
    std::array<uint8_t, kBreakEventFrameSize> event;
    uint32_t received = 0;
    const bool stopped = device != nullptr && ReadEventFrame(*device, kEventBreak, event, received, kBreakEventWait);
    if (stopped && stoppedAt != nullptr && received >= kBreakEventPcOffset + 4) {
      *stoppedAt = ReadLittleEndian32(std::span<const uint8_t>(event).subspan(kBreakEventPcOffset, 4));
    }
    return stopped || breakEvent == BreakEvent::Optional ? kStatusOk : kStatusFailed;
  });
}

std::array<uint8_t, 5> BodyWithValue(uint8_t code, uint32_t value) {
  return {code, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

AgentStatus ExchangeControl(std::initializer_list<uint8_t> body, BreakEvent breakEvent) {
  return ExchangeControl(std::span<const uint8_t>(body.begin(), body.size()), breakEvent);
}

}  // namespace

AgentStatus StartTarget() { return ExchangeControl({kCmdGo}, BreakEvent::NotAwaited); }

AgentStatus StepTarget(uint32_t firstArgument, uint32_t secondArgument, std::optional<uint32_t>* stoppedAt) {
  const std::array<uint8_t, 3> body{kCmdSingleStep, static_cast<uint8_t>(firstArgument),
                                    static_cast<uint8_t>(secondArgument)};
  return ExchangeControl(body, BreakEvent::Optional, stoppedAt);
}

AgentStatus StopTarget(uint32_t mode) {
  return ExchangeControl({kCmdForcedStop, static_cast<uint8_t>(mode)}, BreakEvent::Required);
}

AgentStatus ResetTarget(uint32_t flag) {
  return ExchangeControl({kCmdReset, static_cast<uint8_t>(flag)}, BreakEvent::Required);
}

AgentStatus RunTargetTo(uint32_t address) {
  return ExchangeControl(BodyWithValue(kCmdRunToAddress, address), BreakEvent::NotAwaited);
}

AgentStatus WriteProgramCounter(uint32_t value) {
  return ExchangeControl(BodyWithValue(kCmdWriteProgramCounter, value), BreakEvent::NotAwaited);
}

AgentStatus ReadProgramCounter(uint32_t& destination) {
  return RunGuarded([&] {
    const std::array<uint8_t, 1> body{kCmdReadProgramCounter};
    Reply reply;
    const AgentStatus status = ExchangeCommand(body, kControlRules, kProgramCounterReplySize, 0, reply);
    if (status != kStatusOk) return status;
    const auto frame = DecodeFrame(reply.bytes);
    if (!frame || frame->sequence != reply.sequence || frame->body.size() < 5 || frame->body[0] != kRspProgramCounter) {
      return kStatusFailed;
    }
    destination = ReadLittleEndian32(frame->body.subspan(1));
    return kStatusOk;
  });
}

}  // namespace mkii
