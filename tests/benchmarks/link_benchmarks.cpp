// SPDX-License-Identifier: GPL-3.0-or-later
// One flash page read through the link: the read-memory command for a 256-byte page out
// with BulkWrite, its reply in with BulkRead, against the simulated emulator.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/emulator_device.h"
#include "link/frame.h"
#include "link/protocol_trace.h"
#include "sim/emulator/bench.h"
#include "sim/emulator/protocol_codes.h"
#include "sim/emulator/simulated_usb.h"

namespace mkii {
namespace {

constexpr uint32_t kPageSize = 256;
constexpr uint32_t kReplySize = kPageSize + 11;  // frame overhead and the response code
constexpr uint32_t kReadTimeoutMs = 1000;

// Frames the body, sends it and reads one reply; the reply's first body byte, or 0.
uint8_t Exchange(EmulatorDevice& device, const std::vector<uint8_t>& body, std::vector<uint8_t>& reply) {
  const std::vector<uint8_t> frame = EncodeFrame(NextSequenceNumber(), body);
  uint32_t count = 0;
  if (device.BulkWrite(frame.data(), static_cast<uint32_t>(frame.size()), count) != usb::kSuccess) return 0;
  if (device.BulkRead(reply.data(), static_cast<uint32_t>(reply.size()), count, kReadTimeoutMs) != usb::kSuccess) {
    return 0;
  }
  return count > kFrameHeaderSize ? reply[kFrameHeaderSize] : 0;
}

std::vector<uint8_t> ReadFlashPageBody(uint32_t address) {
  std::vector<uint8_t> body = {sim::kCmndReadMemory, sim::kMemFlashPage};
  for (uint32_t value : {kPageSize, address}) {
    for (int shift = 0; shift < 32; shift += 8) body.push_back(static_cast<uint8_t>(value >> shift));
  }
  return body;
}

void FlashPageRoundTrip(benchmark::State& state, bool traced) {
  const std::string tracePath = "/tmp/mkii_link_benchmark_trace.txt";
  if (traced) setenv(kTraceEnvironmentVariable, tracePath.c_str(), 1);
  sim::Bench::Instance().Reset();
  usb::InstallUsbAccessFactory([] { return sim::CreateSimulatedUsbAccess(); });
  EmulatorDevice* device = GetEmulatorDevice();
  std::vector<uint8_t> reply(kReplySize);
  const bool ready = device && Exchange(*device, {sim::kCmndSignOn}, reply) == sim::kRspSignOn &&
                     Exchange(*device, {sim::kCmndEnterProgMode}, reply) == sim::kRspOk;
  if (!ready) state.SkipWithError("the simulated emulator did not enter programming mode");
  const std::vector<uint8_t> body = ReadFlashPageBody(0);
  for (auto _ : state) {
    if (!ready) break;
    if (Exchange(*device, body, reply) != sim::kRspMemory) {
      state.SkipWithError("page read failed");
      break;
    }
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPageSize);
  ReleaseEmulatorDevice();
  usb::InstallUsbAccessFactory({});
  if (traced) {
    unsetenv(kTraceEnvironmentVariable);
    std::remove(tracePath.c_str());
  }
}

void BM_FlashPageRoundTrip(benchmark::State& state) { FlashPageRoundTrip(state, false); }
void BM_FlashPageRoundTripTraced(benchmark::State& state) { FlashPageRoundTrip(state, true); }

BENCHMARK(BM_FlashPageRoundTrip);
BENCHMARK(BM_FlashPageRoundTripTraced);

}  // namespace
}  // namespace mkii

BENCHMARK_MAIN();
