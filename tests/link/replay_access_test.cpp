// SPDX-License-Identifier: GPL-3.0-or-later
// The replay backend's own rules, on short traces written here: what a trace line reads back
// as, which recorded transfers carry content, and how a difference is named. Whole recorded
// sessions are replayed in the agent's and mkii's tests.

#include "link/replay_access.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "link/frame.h"

namespace mkii::usb {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Frame(uint16_t sequence, std::vector<uint8_t> body) { return EncodeFrame(sequence, body); }

TEST(TraceLineParseTest, ReadsBackWhatFormatWrote) {
  const std::vector<uint8_t> bytes = Frame(3, {0x03, 0x07});
  for (const auto direction : {TraceDirection::Write, TraceDirection::Read, TraceDirection::Dropped}) {
    const auto parsed = ParseTraceLine(FormatTraceLine(1234567us, direction, kSuccess, bytes));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->direction, direction);
    EXPECT_EQ(parsed->status, kSuccess);
    EXPECT_EQ(parsed->bytes, bytes);
  }
  const auto timeout = ParseTraceLine(FormatTraceLine(0ns, TraceDirection::Read, kTimeout, {}));
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->status, kTimeout);
  EXPECT_TRUE(timeout->bytes.empty());
  for (const char* line : {"# backend sim", "", "0.1 > 0x00000000 2 ab", "0.1 ? 0x00000000 1 ab", "0.1 > 00 1 ab",
                           "0.1 > 0x00000000 1 zz"}) {
    EXPECT_FALSE(ParseTraceLine(line)) << line;
  }
}

class TraceReplayTest : public ::testing::Test {
 protected:
  // A sign-on, a time-out, and a get-parameter whose reply came after two time-outs.
  const std::vector<uint8_t> signOn = Frame(0, {0x01});
  const std::vector<uint8_t> signOnReply = Frame(0, {0x86, 0x01});
  const std::vector<uint8_t> getMode = Frame(1, {0x03, 0x03});
  const std::vector<uint8_t> modeReply = Frame(1, {0x81, 0x01});
  TraceReplay replay{{{TraceDirection::Write, kSuccess, signOn},
                      {TraceDirection::Read, kSuccess, signOnReply},
                      {TraceDirection::Read, kTimeout, {}},
                      {TraceDirection::Write, kSuccess, getMode},
                      {TraceDirection::Read, kTimeout, {}},
                      {TraceDirection::Read, kTimeout, {}},
                      {TraceDirection::Read, kSuccess, modeReply}},
                     {"backend sim", "simulation CPU core (simavr)"}};

  Status Write(const std::vector<uint8_t>& bytes) {
    uint32_t transferred = 0;
    return replay.Write(bytes, transferred);
  }
  std::vector<uint8_t> Read(Status expected = kSuccess) {
    std::array<uint8_t, 64> buffer{};
    uint32_t received = 0;
    EXPECT_EQ(replay.Read(buffer, received), expected);
    return {buffer.begin(), buffer.begin() + received};
  }
};

TEST_F(TraceReplayTest, RecordedRepliesAnswerTheRecordedRequestsAndTimeOutsCarryNothing) {
  EXPECT_EQ(Read(kTimeout), std::vector<uint8_t>{}) << "no reply before its request";
  EXPECT_EQ(Write(signOn), kSuccess);
  EXPECT_EQ(Read(), signOnReply);
  EXPECT_EQ(Read(kTimeout), std::vector<uint8_t>{}) << "the recorded time-out before the next request";
  EXPECT_EQ(Read(kTimeout), std::vector<uint8_t>{}) << "a read the trace lacks times out too";
  EXPECT_EQ(Write(getMode), kSuccess);
  EXPECT_EQ(Read(), modeReply) << "the reply at once, past the time-outs it came after";
  EXPECT_EQ(replay.RequestsLeft(), 0u);
  EXPECT_EQ(replay.Note("simulation"), "CPU core (simavr)");
  EXPECT_EQ(replay.Note("serial"), std::nullopt);
}

TEST_F(TraceReplayTest, ARunThatPollsLessOftenPassesOverTheRecordedTimeOuts) {
  Write(signOn);
  Read();
  EXPECT_EQ(Write(getMode), kSuccess);
  EXPECT_EQ(Read(), modeReply);
}

TEST_F(TraceReplayTest, TheFirstDifferenceIsNamedByPositionAndBothBytesAndEndsTheReplay) {
  struct Case {
    std::vector<uint8_t> request;
    const char* difference;
  };
  std::vector<uint8_t> longer = signOn;
  longer.push_back(0x00);
  const Case cases[] = {
      {Frame(1, {0x01}),
       "request 1 differs from the recorded one at byte 1 (sequence number): sent 0x01, recorded 0x00"},
      {Frame(0, {0x00}), "request 1 differs from the recorded one at byte 8 (body byte 0): sent 0x00, recorded 0x01"},
      {longer,
       "request 1 differs from the recorded one at byte 11 (CRC): sent 0x00, recorded nothing (11 bytes in all)"},
  };
  for (const Case& c : cases) {
    TraceReplay fresh{{{TraceDirection::Write, kSuccess, signOn}}, {}};
    uint32_t transferred = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(fresh.Write(c.request, transferred), kReplayDiffers);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("mkii: replay: ") + c.difference + "\n");
    EXPECT_EQ(fresh.Difference(), c.difference);
    EXPECT_EQ(fresh.Write(signOn, transferred), kReplayDiffers) << "nothing more is replayed";
  }
}

TEST_F(TraceReplayTest, ARequestBeyondTheTraceOrBeforeAnUnreadReplyIsADifference) {
  Write(signOn);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Write(getMode), kReplayDiffers);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(replay.Difference().find("request 2 ("), 0u);
  EXPECT_NE(replay.Difference().find("the trace has a reply still to read"), std::string::npos);

  TraceReplay empty{{}, {}};
  uint32_t transferred = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(empty.Write(signOn, transferred), kReplayDiffers);
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(empty.Difference().find("the trace ends before it"), std::string::npos);
}

TEST(TraceReplayFileTest, NotesAndTransfersAreReadAndABadLineIsNamed) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("mkii-replay-file-test-" + std::to_string(std::random_device{}()) + ".trace");
  {
    std::ofstream(path) << "# backend sim\n"
                        << FormatTraceLine(0ns, TraceDirection::Write, kSuccess, Frame(0, {0x01})) << "\n";
  }
  const auto replay = TraceReplay::FromFile(path.string());
  EXPECT_EQ(replay->Note("backend"), "sim");
  EXPECT_EQ(replay->RequestsLeft(), 1u);
  { std::ofstream(path, std::ios::app) << "not a line\n"; }
  try {
    TraceReplay::FromFile(path.string());
    ADD_FAILURE() << "a bad line is refused";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("line 3 is not a trace line"), std::string::npos) << error.what();
  }
  std::filesystem::remove(path);
  EXPECT_THROW(TraceReplay::FromFile(path.string()), std::runtime_error);
}

TEST(ReplayBackendChoiceTest, MkiiUsbNamesTheReplayAndItsTrace) {
  setenv("MKII_USB", "replay:/some/where.trace", 1);
  EXPECT_EQ(UsbBackendName(), kReplayBackendName);
  EXPECT_EQ(UsbBackendArgument(), "/some/where.trace");
  setenv("MKII_USB", "sim", 1);
  EXPECT_EQ(UsbBackendArgument(), "");
  EXPECT_EQ(RequestedReplay(), nullptr);
  unsetenv("MKII_USB");
}

}  // namespace
}  // namespace mkii::usb
