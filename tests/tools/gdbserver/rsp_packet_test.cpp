// SPDX-License-Identifier: GPL-3.0-or-later
// The remote protocol's byte level: framing, acknowledgements, the interrupt byte, bad and
// oversized packets, and the payload encodings.

#include "tools/gdbserver/rsp_packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mkii::gdb {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

std::vector<Input> Read(const std::string& bytes) {
  PacketReader reader;
  std::vector<Input> inputs;
  reader.Feed(bytes, inputs);
  return inputs;
}

auto Is(InputKind kind, const std::string& payload = "") {
  return ::testing::AllOf(Field(&Input::kind, kind), Field(&Input::payload, payload));
}

TEST(PacketReader, SplitsPacketsAcknowledgementsAndInterrupts) {
  EXPECT_THAT(Read("+$g#67-\x03$m0,4#fd"),
              ElementsAre(Is(InputKind::Ack), Is(InputKind::Packet, "g"), Is(InputKind::Nak), Is(InputKind::Interrupt),
                          Is(InputKind::Packet, "m0,4")));
}

TEST(PacketReader, AssemblesAPacketFedByteByByte) {
  PacketReader reader;
  std::vector<Input> inputs;
  for (char byte : std::string("$qSupported#37")) reader.Feed(std::string(1, byte), inputs);
  EXPECT_THAT(inputs, ElementsAre(Is(InputKind::Packet, "qSupported")));
}

TEST(PacketReader, RefusesWhatIsNotAWellFormedPacket) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"wrong checksum", "$g#68"},
      {"checksum not hex", "$g#6z"},
      {"upper-case hex is fine, but wrong", "$g#6A"},
      {"oversized payload with a wrong checksum", "$" + std::string(kMaxPayload + 1, 'a') + "#00"},
  };
  for (const Case& bad : cases) {
    EXPECT_THAT(Read(bad.bytes), ElementsAre(Is(InputKind::BadPacket))) << bad.what;
  }
}

TEST(PacketReader, KeepsNoMoreThanTheLargestPayload) {
  // The longest accepted payload still comes through; a longer one is dropped, not kept.
  const std::string longest(kMaxPayload, 'a');
  const std::string packet = EncodePacket(longest);
  EXPECT_THAT(Read(packet), ElementsAre(Is(InputKind::Packet, longest)));
  // Intact but too long: told apart from a damaged packet, which gdb would send again.
  EXPECT_THAT(Read(EncodePacket(longest + "a")), ElementsAre(Is(InputKind::Oversized)));
}

TEST(PacketReader, StartsOverAtADollarInsideAPacketAndIgnoresNoise) {
  EXPECT_THAT(Read("xyz$gar$g#67"), ElementsAre(Is(InputKind::Packet, "g")));
  EXPECT_THAT(Read("#00garbage"), IsEmpty());
}

TEST(EncodePacket, ChecksumsAndEscapesTheSpecialCharacters) {
  EXPECT_EQ(EncodePacket("OK"), "$OK#9a");
  EXPECT_EQ(EncodePacket(""), "$#00");
  EXPECT_EQ(EncodePacket("a$#}*"), std::string("$a}\x04}\x03}]}\x0a#c3"));
  // What the reader takes back is the escaped form, which UnescapeBinary undoes.
  const std::vector<Input> back = Read(EncodePacket("a$#}*"));
  ASSERT_THAT(back, ElementsAre(Field(&Input::kind, InputKind::Packet)));
  EXPECT_THAT(*UnescapeBinary(back[0].payload), ElementsAre('a', '$', '#', '}', '*'));
}

TEST(Payloads, HexAndNumbers) {
  EXPECT_EQ(ToHex(std::vector<uint8_t>{0x00, 0xAB, 0x7F}), "00ab7f");
  EXPECT_EQ(ToHex(std::string_view("OK\n")), "4f4b0a");
  EXPECT_THAT(*FromHex("00aBff"), ElementsAre(0x00, 0xAB, 0xFF));
  EXPECT_FALSE(FromHex("abc"));
  EXPECT_FALSE(FromHex("zz"));
  EXPECT_EQ(ParseHexNumber("810000"), 0x810000u);
  EXPECT_FALSE(ParseHexNumber(""));
  EXPECT_FALSE(ParseHexNumber("12345678901234567"));
  EXPECT_FALSE(ParseHexNumber("1g"));
  EXPECT_EQ(LittleEndianHex(0x1234, 4), "34120000");
  EXPECT_FALSE(UnescapeBinary("ab}"));
}

}  // namespace
}  // namespace mkii::gdb
