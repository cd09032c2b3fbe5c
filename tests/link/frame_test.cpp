// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/frame.h"

#include <gtest/gtest.h>

#include <string_view>

namespace mkii {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(FrameCrc, MatchesTheCheckValueAndKeepsTheStartForNoBytes) {
  constexpr std::string_view digits = "123456789";
  EXPECT_EQ(FrameCrc({reinterpret_cast<const uint8_t*>(digits.data()), digits.size()}), 0x6F91);
  EXPECT_EQ(FrameCrc({}, 0x1234), 0x1234);
}

TEST(EncodeFrame, OneByteBodyGivesTheDocumentedElevenBytes) {
  const Bytes body{0x01};
  EXPECT_EQ(EncodeFrame(0, body), (Bytes{0x1B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0E, 0x01, 0xF3, 0x97}));
}

TEST(EncodeFrame, HeaderFieldsAreLittleEndian) {
  const Bytes body(300, 0xAA);
  const Bytes frame = EncodeFrame(0x1234, body);
  ASSERT_EQ(frame.size(), 310u);
  EXPECT_EQ(frame[1], 0x34);
  EXPECT_EQ(frame[2], 0x12);
  EXPECT_EQ(frame[3], 0x2C);
  EXPECT_EQ(frame[4], 0x01);
}

TEST(DecodeFrame, RoundTripsAnEventFrame) {
  const Bytes body{0xE0, 1, 2, 3, 4, 5};
  const Bytes frame = EncodeFrame(kEventSequence, body);
  const auto decoded = DecodeFrame(frame);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->sequence, kEventSequence);
  EXPECT_EQ(decoded->bodySize, 6u);
  EXPECT_EQ(Bytes(decoded->body.begin(), decoded->body.end()), body);
  EXPECT_EQ(decoded->body.data(), frame.data() + 8) << "the body is not copied";
}

Bytes WithCrc(Bytes frame) {
  const uint16_t crc = FrameCrc(frame);
  frame.push_back(static_cast<uint8_t>(crc));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

TEST(DecodeFrame, RejectsDamagedFrames) {
  const Bytes good = EncodeFrame(5, Bytes{0x80});
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes badCrc = good;
  badCrc.back() ^= 1;
  Bytes trailing = good;
  trailing.push_back(0x55);  // (a trailing 0x00 keeps a valid CRC, a property of this CRC)
  Bytes badStart = good;
  badStart[0] = 0x1C;
  badStart = WithCrc(Bytes(badStart.begin(), badStart.end() - 2));
  Bytes badToken = good;
  badToken[7] = 0x0F;
  badToken = WithCrc(Bytes(badToken.begin(), badToken.end() - 2));
  Bytes oversized = good;
  oversized[3] = 2;  // claims two body bytes, one arrived
  oversized = WithCrc(Bytes(oversized.begin(), oversized.end() - 2));
  const Case cases[] = {
      {"ten bytes with a right CRC", WithCrc({0x1B, 0, 0, 0, 0, 0, 0, 0x0E})},
      {"wrong CRC", badCrc},
      {"bytes behind the CRC", trailing},
      {"wrong start byte", badStart},
      {"wrong token", badToken},
      {"size field beyond the received bytes", oversized},
      {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeFrame(c.bytes)) << c.what;
}

TEST(SequenceCounter, CountsToFFFEThenWrapsToZeroAndNeverHandsOutFFFF) {
  SetSequenceCounter(0xFFFD);
  EXPECT_EQ(NextSequenceNumber(), 0xFFFD);
  EXPECT_EQ(NextSequenceNumber(), 0xFFFE);
  EXPECT_EQ(PendingSequenceNumber(), 0);
  EXPECT_EQ(NextSequenceNumber(), 0);
  EXPECT_EQ(NextSequenceNumber(), 1);
  SetSequenceCounter(0);
  for (int i = 0; i < 0xFFFF; ++i) ASSERT_NE(NextSequenceNumber(), kEventSequence);
  EXPECT_EQ(PendingSequenceNumber(), 0) << "after 0xFFFF numbers the counter is back at 0";
}

}  // namespace
}  // namespace mkii
