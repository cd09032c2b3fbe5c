// SPDX-License-Identifier: GPL-3.0-or-later
// The paged flash read served from the page cache, a one-byte flash write (a whole page
// read, patched and written back), and 128 KiB of flash written and read back page by page
// through the simulated emulator.

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "commands/device_descriptor.h"
#include "commands/memory.h"
#include "commands/programming_mode.h"
#include "devices/device_profiles.h"
#include "link/emulator_device.h"
#include "sim/emulator/bench.h"
#include "sim/emulator/simulated_usb.h"

namespace mkii {
namespace {

constexpr uint32_t kPageSize = 256;

// A connected emulator in programming mode with an empty page cache; false when that failed.
bool ConnectSimulatedEmulator() {
  ReleaseEmulatorDevice();
  sim::Bench::Instance().Reset();
  usb::InstallUsbAccessFactory(sim::CreateSimulatedUsbAccess);
  StoreDeviceDescriptor(BuildDeviceDescriptorBlock(DefaultDeviceProfile()));
  return SetDeviceDescriptor(GetStoredDeviceDescriptor()) == kStatusOk && EnterProgrammingMode() == kStatusOk;
}

void Disconnect() {
  ReleaseEmulatorDevice();
  DestroyFlashPageCache();
}

// Reads of `length` bytes across the end of page 0, both pages already cached.
void CachedFlashRead(benchmark::State& state) {
  const auto length = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> buffer(length);
  const MemoryRequest request{kMemoryFlash, kPageSize - length / 2, buffer.data(), length, nullptr};
  if (!ConnectSimulatedEmulator() || ReadMemoryBlock(request) != kStatusOk) {
    state.SkipWithError("the simulated emulator did not connect");
  }
  for (auto _ : state) {
    if (ReadMemoryBlock(request) != kStatusOk) {
      state.SkipWithError("cached read failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
  Disconnect();
}
BENCHMARK(CachedFlashRead)->Arg(2)->Arg(256);

// One byte written into page 1: page read, patch, page write; the page stays uncached.
void FlashPageReadModifyWrite(benchmark::State& state) {
  std::array<uint8_t, 1> byte{0x00};
  const MemoryRequest request{kMemoryFlash, kPageSize + 5, byte.data(), 1, nullptr};
  if (!ConnectSimulatedEmulator()) state.SkipWithError("the simulated emulator did not connect");
  for (auto _ : state) {
    if (WriteMemoryBlock(request) != kStatusOk) {
      state.SkipWithError("page write failed");
      break;
    }
  }
  Disconnect();
}
BENCHMARK(FlashPageReadModifyWrite)->Unit(benchmark::kMicrosecond);

// The whole 128 KiB flash written and read back in pages: 1024 healthy exchanges, the
// traffic of a program with verify, which must not pay for the link's recovery.
void WholeFlashWriteAndReadBack(benchmark::State& state) {
  constexpr uint32_t kFlashSize = 128 * 1024;
  std::vector<uint8_t> image(kFlashSize, 0x5A);
  std::vector<uint8_t> readBack(kFlashSize);
  if (!ConnectSimulatedEmulator()) state.SkipWithError("the simulated emulator did not connect");
  for (auto _ : state) {
    for (uint32_t address = 0; address < kFlashSize; address += kPageSize) {
      const bool ok =
          WriteMemoryBlock({kMemoryFlash, address, image.data() + address, kPageSize, nullptr}) == kStatusOk &&
          ReadMemoryBlock({kMemoryFlash, address, readBack.data() + address, kPageSize, nullptr}) == kStatusOk;
      if (!ok) {
        state.SkipWithError("page transfer failed");
        break;
      }
    }
  }
  Disconnect();
}
BENCHMARK(WholeFlashWriteAndReadBack)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mkii

BENCHMARK_MAIN();
