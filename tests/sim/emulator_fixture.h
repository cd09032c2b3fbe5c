// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Talks to one simulated emulator frame by frame, as the host side would, and checks that
// every frame that comes back decodes (CRC, token, size) and answers the command sent.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "link/frame.h"
#include "sim/emulator/protocol_codes.h"
#include "sim/emulator/simulated_emulator.h"

namespace mkii::sim::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

inline Bytes Le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes ReadMemoryBody(uint8_t type, uint32_t count, uint32_t address) {
  return Concat(Concat({kCmndReadMemory, type}, Le32(count)), Le32(address));
}

inline Bytes WriteMemoryBody(uint8_t type, uint32_t address, const Bytes& data) {
  return Concat(Concat(Concat({kCmndWriteMemory, type}, Le32(static_cast<uint32_t>(data.size()))), Le32(address)),
                data);
}

struct Frame {
  uint16_t sequence = 0;
  Bytes body;
};

// A received frame; fails the test when it does not decode.
inline std::optional<Frame> ReceiveFrame(SimulatedEmulator& emulator, std::chrono::milliseconds timeout = 500ms) {
  std::vector<uint8_t> buffer(70000);
  const auto outcome = emulator.HostRead(buffer, timeout);
  if (outcome.result != ReadOutcome::Result::Frame) return std::nullopt;
  buffer.resize(outcome.transferred);
  const auto decoded = DecodeFrame(buffer);
  EXPECT_TRUE(decoded.has_value()) << "frame does not decode";
  if (!decoded) return std::nullopt;
  EXPECT_EQ(decoded->bodySize, buffer.size() - kFrameOverhead);
  return Frame{decoded->sequence, Bytes(decoded->body.begin(), decoded->body.end())};
}

class EmulatorFixture : public ::testing::Test {
 protected:
  // prepared: JTAG mode and the part's descriptor already set, as after a host's start.
  explicit EmulatorFixture(EmulatorOptions options = {}, bool prepared = true) : emulator_(std::move(options)) {
    if (prepared) emulator_.PrepareSession();
  }

  // Sends one command and returns the body of its reply (empty when none came).
  Bytes Send(const Bytes& body) {
    const uint16_t sequence = sequence_;
    sequence_ = sequence_ == 0xFFFE ? 0 : static_cast<uint16_t>(sequence_ + 1);
    emulator_.HostWrite(EncodeFrame(sequence, body));
    auto reply = ReceiveFrame(emulator_);
    if (!reply) {
      ADD_FAILURE() << "no reply to command 0x" << std::hex << int(body.at(0));
      return {};
    }
    EXPECT_EQ(reply->sequence, sequence) << "reply does not echo the sequence number";
    return reply->body;
  }
  uint8_t Code(const Bytes& body) {
    const Bytes reply = Send(body);
    return reply.empty() ? 0 : reply[0];
  }

  // The break event that must follow; its body.
  Bytes ExpectBreakEvent(std::chrono::milliseconds timeout = 500ms) {
    auto frame = ReceiveFrame(emulator_, timeout);
    if (!frame) {
      ADD_FAILURE() << "no break event";
      return {};
    }
    EXPECT_EQ(frame->sequence, kEventSequence);
    EXPECT_EQ(frame->body.size(), 6u);
    EXPECT_EQ(frame->body.at(0), kEvtBreak);
    return frame->body;
  }
  void ExpectNothingMore(std::chrono::milliseconds wait = 30ms) {
    auto frame = ReceiveFrame(emulator_, wait);
    EXPECT_FALSE(frame.has_value()) << "unexpected frame, body starts 0x" << std::hex << int(frame->body.at(0));
  }

  void EnterProgramming() { ASSERT_EQ(Code({kCmndEnterProgMode}), kRspOk); }
  void LeaveProgramming() { ASSERT_EQ(Code({kCmndLeaveProgMode}), kRspOk); }
  void StartRunning() { ASSERT_EQ(Code({kCmndGo}), kRspOk); }

  SimulatedEmulator emulator_;
  uint16_t sequence_ = 0;
};

}  // namespace mkii::sim::testing
