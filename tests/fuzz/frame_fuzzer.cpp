// SPDX-License-Identifier: GPL-3.0-or-later
// The frame decoder and the matching and event reads fed an arbitrary stream of frames:
// whatever the stream holds, the reads end at the good frame that follows it or fail, and
// never copy more than their buffer holds.

#include <array>
#include <cstdlib>

#include "commands/exchange.h"
#include "link/frame.h"
#include "sim/emulator/bench.h"
#include "sim/emulator/simulated_usb.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

mkii::EmulatorDevice& Link() {
  static mkii::EmulatorDevice* device = [] {
    mkii::usb::InstallUsbAccessFactory(mkii::sim::CreateSimulatedUsbAccess);
    mkii::sim::Bench::Instance().Reset();
    return mkii::GetEmulatorDevice();
  }();
  if (device == nullptr || !device->IsReady()) std::abort();
  return *device;
}

void Queue(std::span<const std::span<const uint8_t>> pieces, std::vector<uint8_t> last) {
  auto& emulator = mkii::sim::Bench::Instance().Emulator();
  emulator.DiscardQueuedFrames();
  for (auto piece : pieces) emulator.QueueRawFrame({piece.begin(), piece.end()});
  emulator.QueueRawFrame(std::move(last));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mkii;
  const std::span<const uint8_t> input(data, size);
  if (auto frame = DecodeFrame(input)) {
    if (frame->body.size() != frame->bodySize || frame->body.data() + frame->body.size() > data + size) std::abort();
  }
  PeekSequence(input);
  if (size < 3) return 0;
  const auto pieces = fuzz::Pieces(input.subspan(3));
  for (auto piece : pieces) DecodeFrame(piece);

  EmulatorDevice& device = Link();
  const auto awaited = static_cast<uint16_t>((data[0] | data[1] << 8) % kEventSequence);  // never 0xFFFF
  SetSequenceCounter(static_cast<uint16_t>(awaited + 1));
  std::vector<uint8_t> buffer(data[2] % 64 + 1);
  uint32_t received = 0;
  Queue(pieces, EncodeFrame(awaited, std::vector<uint8_t>{kRspOk}));
  if (ReadMatchingResponse(device, awaited, buffer, received) && received > buffer.size()) std::abort();
  Queue(pieces, EncodeFrame(kEventSequence, std::vector<uint8_t>{kEventBreak, 0, 0, 0, 0, 1}));
  if (ReadEventFrame(device, kEventBreak, buffer, received, kBreakEventWait) && received > buffer.size()) {
    std::abort();
  }
  return 0;
}
