// SPDX-License-Identifier: GPL-3.0-or-later
// `mkii --sim program` of a full 128 KiB flash with the simulator's realistic timing, against
// the floor its page writes alone set (pages x t_WD_FLASH); and the same over ISP for 32 KiB
// with verify, against the page writes and the SCK shift of every byte out and back.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devices/device_profiles.h"

namespace {

namespace fs = std::filesystem;

void BM_MkiiSimProgram128KiBRealistic(benchmark::State& state) {
  const mkii::DeviceProfile& part = mkii::DefaultDeviceProfile();
  const fs::path dir = fs::temp_directory_path() / ("mkii-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<char> image(part.flashSize);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + (i >> 8) * 7 + 3);
  std::ofstream((dir / "image.bin").string(), std::ios::binary).write(image.data(), std::ssize(image));
  const std::string command = "env MKII_SIM_TIMING=realistic MKII_SIM_STATE='" + (dir / "chip.state").string() +
                              "' '" MKII_BINARY "' --sim -q program --no-verify '" + (dir / "image.bin").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("mkii failed");
      break;
    }
  }
  const double floorMs = part.FlashPageCount() * part.times.flashPageUs / 1000.0;
  state.counters["page_write_floor_ms"] = floorMs;
  fs::remove_all(dir);
}
BENCHMARK(BM_MkiiSimProgram128KiBRealistic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_MkiiSimIspProgramVerify32KiBRealistic(benchmark::State& state) {
  constexpr uint32_t kBytes = 32 * 1024;
  constexpr double kSckHz = 5350000.0 / 22;  // the default ISP clock's step
  constexpr double kBitsPerByte = 32;        // one four-byte serial instruction per byte
  const mkii::DeviceProfile& part = mkii::DefaultDeviceProfile();
  const fs::path dir = fs::temp_directory_path() / ("mkii-isp-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<char> image(kBytes);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 29 + (i >> 8) * 5 + 1);
  std::ofstream((dir / "image.bin").string(), std::ios::binary).write(image.data(), std::ssize(image));
  const std::string command = "env MKII_SIM_TIMING=realistic MKII_SIM_STATE='" + (dir / "chip.state").string() +
                              "' '" MKII_BINARY "' --sim --isp -q program '" + (dir / "image.bin").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("mkii failed");
      break;
    }
  }
  const double pages = static_cast<double>(kBytes) / part.flashPageSize;
  state.counters["page_write_floor_ms"] = pages * part.times.flashPageUs / 1000.0;
  state.counters["sck_shift_floor_ms"] = 2 * kBytes * kBitsPerByte / kSckHz * 1000.0;  // written, read back
  fs::remove_all(dir);
}
BENCHMARK(BM_MkiiSimIspProgramVerify32KiBRealistic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
