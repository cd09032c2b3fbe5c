// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The command exchange every emulator command goes through: device, number, frame, write,
// the reply read, and the status of the command's group.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/agent_status.h"
#include "link/emulator_device.h"
#include "protocol/protocol_facts.h"

namespace mkii {

// Command codes.
inline constexpr uint8_t kCmdSignOff = protocol::kCmdSignOff.Byte();
inline constexpr uint8_t kCmdSignOn = protocol::kCmdSignOn.Byte();
inline constexpr uint8_t kCmdSetParameter = protocol::kCmdSetParameter.Byte();
inline constexpr uint8_t kCmdGetParameter = protocol::kCmdGetParameter.Byte();
inline constexpr uint8_t kCmdWriteMemory = protocol::kCmdWriteMemory.Byte();
inline constexpr uint8_t kCmdReadMemory = protocol::kCmdReadMemory.Byte();
inline constexpr uint8_t kCmdWriteProgramCounter = protocol::kCmdWritePc.Byte();
inline constexpr uint8_t kCmdReadProgramCounter = protocol::kCmdReadPc.Byte();
inline constexpr uint8_t kCmdGo = protocol::kCmdGo.Byte();
inline constexpr uint8_t kCmdSingleStep = protocol::kCmdSingleStep.Byte();
inline constexpr uint8_t kCmdForcedStop = protocol::kCmdForcedStop.Byte();
inline constexpr uint8_t kCmdReset = protocol::kCmdReset.Byte();
inline constexpr uint8_t kCmdSetDeviceDescriptor = protocol::kCmdSetDeviceDescriptor.Byte();
inline constexpr uint8_t kCmdSetBreakpoint = protocol::kCmdSetBreakpoint.Byte();
inline constexpr uint8_t kCmdChipErase = protocol::kCmdChipErase.Byte();
inline constexpr uint8_t kCmdEnterProgrammingMode = protocol::kCmdEnterProgMode.Byte();
inline constexpr uint8_t kCmdLeaveProgrammingMode = protocol::kCmdLeaveProgMode.Byte();
inline constexpr uint8_t kCmdClearBreakpoint = protocol::kCmdClearBreakpoint.Byte();
inline constexpr uint8_t kCmdRunToAddress = protocol::kCmdRunToAddress.Byte();

// Reply and event codes.
inline constexpr uint8_t kRspOk = protocol::kRspOk.Byte();
inline constexpr uint8_t kRspParameter = protocol::kRspParameter.Byte();
inline constexpr uint8_t kRspMemory = protocol::kRspMemory.Byte();
inline constexpr uint8_t kRspProgramCounter = protocol::kRspPc.Byte();
inline constexpr uint8_t kRspSignOn = protocol::kRspSignOn.Byte();
inline constexpr uint8_t kRspIllegalMcuState =
    protocol::kRspIllegalMcuState.Byte();  // refused: the target runs or is in programming mode
inline constexpr uint8_t kEventBreak = protocol::kEvtBreak.Byte();

// Receive buffers sized for the expected reply.
inline constexpr uint32_t kOkReplySize = 11;
inline constexpr uint32_t kProgramCounterReplySize = 15;
inline constexpr uint32_t kProgrammingModeReplySize = 16;
inline constexpr uint32_t kLongReplySize = 100;
inline constexpr uint32_t kBreakEventFrameSize = 16;
inline constexpr uint32_t kReplyTimeoutMs = 1000;

// The matching and event reads: their own buffer, 2 s per read, and an overall bound so a
// silent or chattering emulator cannot hold a command for ever.
inline constexpr uint32_t kScanReadSize = 1024;
inline constexpr uint32_t kScanReadTimeoutMs = 2000;
inline constexpr std::chrono::milliseconds kScanTimeoutBudget{5000};
inline constexpr int kScanDropLimit = 256;
inline constexpr std::chrono::milliseconds kBreakEventWait{5000};
inline constexpr uint32_t kBreakEventPollMs = 50;

// Reads frames until the reply numbered sequence arrives and copies it into buffer.
// Skips replies to earlier commands and events; false on a transfer error, a newer
// reply, a reply too long for buffer, or once the bound above is reached.
bool ReadMatchingResponse(EmulatorDevice& device, uint16_t sequence, std::span<uint8_t> buffer, uint32_t& received);

// Reads frames until an event with this code arrives and copies it into buffer. Skips
// other events and late replies; false on a transfer error, a reply newer than the
// counter, an event too long for buffer, after limit of timed-out reads, or after the
// drop bound.
bool ReadEventFrame(EmulatorDevice& device, uint8_t eventCode, std::span<uint8_t> buffer, uint32_t& received,
                    std::chrono::milliseconds limit);

// One read that waits up to limit for input and delivers a break event: true only when it
// did. Whatever else arrives is dropped. Ends early, false, once interrupt is set, so run
// control can wait for the break event and a stop request at the same time.
bool WaitForBreakEvent(std::chrono::milliseconds limit, const ManualResetEvent& interrupt);

// The same read without an interrupt, 50 ms long: for a break event already pending.
bool PollBreakEvent();

// The reply's code: the frame decodes, answers sequence and has a body.
std::optional<uint8_t> GetResponseCode(uint16_t sequence, std::span<const uint8_t> received);
bool CheckOkResponse(uint16_t sequence, std::span<const uint8_t> received);

// The first 16 body bytes of a sign-on reply (code and identification, uninterpreted)
// and the device identification text.
struct SignOnInfo {
  std::array<uint8_t, 16> header{};
  std::string deviceId;
};

// True for 0x86 (info filled in) and 0x80 (info left as it is).
bool DecodeSignOnResponse(uint16_t sequence, std::span<const uint8_t> received, SignOnInfo& info);

// Sign-on: 0 on 0x86 or 0x80, 256 without a device, else 9. info may be null.
AgentStatus SignOn(SignOnInfo* info = nullptr);
// Sign-off: write and read whatever happens, no lines; 0 when the emulator said OK, else 9.
AgentStatus SignOff();

// How a command's group reads its reply and treats transfer failures.
struct ExchangeRules {
  bool matchingRead;            // else one single read
  bool reportTransferFailures;  // "%s\r\n" lines with the USB layer's text
  bool readAfterFailedWrite;
  bool writeFailureDecides;  // false: only the read decides (sign-off)
  AgentStatus writeFailure;
  AgentStatus readFailure;
};

inline constexpr ExchangeRules kSignOnRules{true, true, false, true, kStatusFailed, kStatusFailed};
inline constexpr ExchangeRules kEnterProgrammingRules{true, false, false, true, kStatusFailed, kStatusFailed};
inline constexpr ExchangeRules kLeaveProgrammingRules{false, false, false, true, kStatusFailed, kStatusFailed};
inline constexpr ExchangeRules kParameterRules{false, true, false, true, kStatusFailed, kStatusFailed};
inline constexpr ExchangeRules kTransferRules{false, true, true, true, kStatusTransferFailed, kStatusTransferFailed};
inline constexpr ExchangeRules kControlRules{true, true, false, true, kStatusTransferFailed, kStatusFailed};
inline constexpr ExchangeRules kSignOffRules{false, false, true, false, kStatusFailed, kStatusFailed};

// The command's number and the frame received for it.
struct Reply {
  uint16_t sequence = 0;
  std::vector<uint8_t> bytes;
};

// The device, its number and the write of the framed body.
struct SentCommand {
  EmulatorDevice* device;
  uint16_t sequence;
  usb::Status writeStatus;
};

// Nothing when there is no emulator device (nothing is sent then).
std::optional<SentCommand> SendCommand(std::span<const uint8_t> body);

// One whole exchange: 0 with the received frame in reply, or the group's failure status
// (256 without a device). timeoutMs applies to single reads. A failed one forgets the flash
// page cache.
AgentStatus ExchangeCommand(std::span<const uint8_t> body, const ExchangeRules& rules, uint32_t replySize,
                            uint32_t timeoutMs, Reply& reply);

// A failed exchange, like a reply that is not the one asked for, may have left the target
// changed in ways nobody knows (a write carried out, its reply lost): the flash page cache
// forgets every page, so that no read is served what the chip may no longer hold.
void ForgetFlashPagesAfterFailure();

// An exchange whose reply must be 0x80: 0, the group's failure status, or 9.
AgentStatus ExchangeForOk(std::span<const uint8_t> body, const ExchangeRules& rules, uint32_t replySize,
                          uint32_t timeoutMs = kReplyTimeoutMs);

// The line for a failed transfer.
void ReportTransferFailure(usb::Status status);

// Runs a command body; an exception escaping it gives onException.
template <typename Command>
AgentStatus RunGuarded(Command&& command, AgentStatus onException = kStatusFailed) noexcept {
  try {
    return command();
  } catch (...) {
    return onException;
  }
}

// Little-endian fields of command bodies.
inline void AppendLittleEndian32(std::vector<uint8_t>& body, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) body.push_back(static_cast<uint8_t>(value >> shift));
}

inline uint32_t ReadLittleEndian32(std::span<const uint8_t> bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

}  // namespace mkii
