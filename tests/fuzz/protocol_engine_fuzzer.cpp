// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated emulator fed arbitrary commands, framed and as raw bytes: it answers or drops
// each, and every frame it sends back decodes.

#include <array>
#include <chrono>
#include <cstdlib>

#include "link/frame.h"
#include "sim/emulator/simulated_emulator.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mkii;
  sim::SimulatedEmulator emulator;
  uint16_t sequence = 0;
  std::array<uint8_t, 1024> buffer;
  for (auto piece : fuzz::Pieces({data, size})) {
    // The piece's first byte says how it travels: framed as a command body, or as it is.
    if (piece.empty()) continue;
    const bool framed = (piece[0] & 1) == 0;
    const auto rest = piece.subspan(1);
    if (framed && rest.empty()) continue;
    emulator.HostWrite(framed ? EncodeFrame(sequence++, rest) : std::vector<uint8_t>(rest.begin(), rest.end()));
    for (;;) {
      const auto outcome = emulator.HostRead(buffer, std::chrono::milliseconds(0));
      if (outcome.result != sim::ReadOutcome::Result::Frame) break;
      // A reply longer than the buffer arrives cut short (a long memory read); the rest must decode.
      if (outcome.transferred < buffer.size() && !DecodeFrame(std::span(buffer).first(outcome.transferred))) {
        std::abort();
      }
    }
  }
  return 0;
}
