// SPDX-License-Identifier: GPL-3.0-or-later
// The GDB server's packet layer on arbitrary bytes from a client: the reader must neither
// crash nor keep more than the largest payload, and whatever it takes as a packet must
// survive the payload decoders and come back unchanged through the encoder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/gdbserver/rsp_packet.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void Decode(const std::string& payload) {
  Check(payload.size() <= mkii::gdb::kMaxPayload);
  (void)mkii::gdb::FromHex(payload);
  (void)mkii::gdb::ParseHexNumber(payload.substr(0, payload.find(',')));
  const auto binary = mkii::gdb::UnescapeBinary(payload);
  if (!binary || binary->size() * 2 > mkii::gdb::kMaxPayload) return;  // escaping may double it
  // Sent back as a packet and read again, the bytes are the same.
  const std::string_view bytes(reinterpret_cast<const char*>(binary->data()), binary->size());
  mkii::gdb::PacketReader again;
  std::vector<mkii::gdb::Input> inputs;
  again.Feed(mkii::gdb::EncodePacket(bytes), inputs);
  Check(inputs.size() == 1 && inputs[0].kind == mkii::gdb::InputKind::Packet);
  Check(mkii::gdb::UnescapeBinary(inputs[0].payload) == binary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the chunk size, as TCP may split the stream anywhere.
  const std::size_t chunk = data[0] % 16 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  mkii::gdb::PacketReader reader;
  std::vector<mkii::gdb::Input> inputs;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    reader.Feed(stream.substr(at, chunk), inputs);
    for (const mkii::gdb::Input& input : inputs) {
      if (input.kind == mkii::gdb::InputKind::Packet) Decode(input.payload);
    }
    inputs.clear();
  }
  return 0;
}
