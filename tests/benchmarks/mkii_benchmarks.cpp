// SPDX-License-Identifier: GPL-3.0-or-later
// `mkii --sim program` of a full 128 KiB flash with the simulator's realistic timing at the
// default JTAG clock, against the floor its page writes alone set (pages x t_WD_FLASH): the
// whole run, session set-up included, with and without the verify pass.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devices/device_profiles.h"

namespace {

namespace fs = std::filesystem;

void MkiiSimProgram128KiBRealistic(benchmark::State& state, bool verify) {
  const mkii::DeviceProfile& part = mkii::DefaultDeviceProfile();
  const fs::path dir = fs::temp_directory_path() / ("mkii-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<char> image(part.flashSize);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + (i >> 8) * 7 + 3);
  std::ofstream((dir / "image.bin").string(), std::ios::binary).write(image.data(), std::ssize(image));
  const std::string command = "env MKII_SIM_TIMING=realistic MKII_SIM_STATE='" + (dir / "chip.state").string() +
                              "' '" MKII_BINARY "' --sim -q program " + (verify ? "" : "--no-verify ") + "'" +
                              (dir / "image.bin").string() + "'";
  double totalMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("mkii failed");
      break;
    }
    totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  const double floorMs = part.FlashPageCount() * part.times.flashPageUs / 1000.0;
  state.counters["page_write_floor_ms"] = floorMs;
  if (state.iterations() > 0)
    state.counters["times_the_floor"] = totalMs / static_cast<double>(state.iterations()) / floorMs;
  fs::remove_all(dir);
}

void BM_MkiiSimProgram128KiBRealistic(benchmark::State& state) { MkiiSimProgram128KiBRealistic(state, false); }
void BM_MkiiSimProgramVerify128KiBRealistic(benchmark::State& state) { MkiiSimProgram128KiBRealistic(state, true); }
BENCHMARK(BM_MkiiSimProgram128KiBRealistic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_MkiiSimProgramVerify128KiBRealistic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
