// SPDX-License-Identifier: GPL-3.0-or-later
// `mkii --sim program` of a full 128 KiB flash with the simulator's realistic timing, against
// the floor its page writes alone set (pages x t_WD_FLASH); the same over ISP for 32 KiB with
// verify, against the page writes and the SCK shift of every byte out and back; and what the
// run costs the machine without the timing: CPU time per KiB and peak memory of the process.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devices/device_profiles.h"

extern char** environ;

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

// 32 KiB over ISP: the ATmega128 by --isp, or a part without JTAG (the ATmega328P, its whole
// flash) that mkii finds over ISP by itself.
void MkiiSimIspProgramVerify32KiBRealistic(benchmark::State& state, const char* device) {
  constexpr uint32_t kBytes = 32 * 1024;
  constexpr double kSckHz = 5350000.0 / 22;  // the default ISP clock's step
  constexpr double kBitsPerByte = 32;        // one four-byte serial instruction per byte
  const mkii::DeviceProfile& part = device ? *mkii::FindDeviceProfile(device) : mkii::DefaultDeviceProfile();
  const fs::path dir = fs::temp_directory_path() / ("mkii-isp-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<char> image(kBytes);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 29 + (i >> 8) * 5 + 1);
  std::ofstream((dir / "image.bin").string(), std::ios::binary).write(image.data(), std::ssize(image));
  const std::string command = "env MKII_SIM_TIMING=realistic MKII_SIM_STATE='" + (dir / "chip.state").string() +
                              "' MKII_SIM_DEVICE=" + std::string(part.name) + " '" MKII_BINARY "' --sim " +
                              (device ? "" : "--isp ") + "-q program '" + (dir / "image.bin").string() + "'";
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

void BM_MkiiSimIspProgramVerify32KiBRealistic(benchmark::State& state) {
  MkiiSimIspProgramVerify32KiBRealistic(state, nullptr);
}
void BM_MkiiSimIspProgramVerifyAtmega328PRealistic(benchmark::State& state) {
  MkiiSimIspProgramVerify32KiBRealistic(state, "ATmega328P");
}
BENCHMARK(BM_MkiiSimIspProgramVerify32KiBRealistic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_MkiiSimIspProgramVerifyAtmega328PRealistic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The child's own resource use, as wait4 reports it.
struct ChildUsage {
  bool ok = false;
  double cpuSeconds = 0;
  long maxRssKiB = 0;
};

ChildUsage RunChild(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return {};
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, seconds(usage.ru_utime) + seconds(usage.ru_stime),
          usage.ru_maxrss};
}

// A folder of the benchmark's own holding image.bin, a whole flash of the default part.
fs::path FolderWithAWholeFlashImage(const std::string& name) {
  const mkii::DeviceProfile& part = mkii::DefaultDeviceProfile();
  const fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<char> image(part.flashSize);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + (i >> 8) * 7 + 3);
  std::ofstream((dir / "image.bin").string(), std::ios::binary).write(image.data(), std::ssize(image));
  return dir;
}

void BM_MkiiSimProgram128KiBCost(benchmark::State& state) {
  const mkii::DeviceProfile& part = mkii::DefaultDeviceProfile();
  const fs::path dir = FolderWithAWholeFlashImage("mkii-bench-cost");
  setenv("MKII_SIM_STATE", (dir / "chip.state").c_str(), 1);
  double cpuSeconds = 0;
  long peakKiB = 0;
  for (auto _ : state) {
    const ChildUsage usage = RunChild({MKII_BINARY, "--sim", "-q", "program", "--no-verify", (dir / "image.bin")});
    if (!usage.ok) {
      state.SkipWithError("mkii failed");
      break;
    }
    cpuSeconds += usage.cpuSeconds;
    peakKiB = std::max(peakKiB, usage.maxRssKiB);
  }
  unsetenv("MKII_SIM_STATE");
  const double kib = static_cast<double>(part.flashSize) / 1024.0;
  state.counters["cpu_ms_per_KiB"] = cpuSeconds * 1e3 / static_cast<double>(state.iterations()) / kib;
  state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
  fs::remove_all(dir);
}
BENCHMARK(BM_MkiiSimProgram128KiBCost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// What keeping the chip on disk costs: the simulated chip writes each page through to its
// state file as it is programmed. The same program with no state file at all, in turn with
// it, is the yardstick: times_without_state_file stays at most 1.2 (the whole file written
// once at the end, as before the write-through, was about 1.05 here).
void BM_MkiiSimProgram128KiBWriteThrough(benchmark::State& state) {
  const fs::path dir = FolderWithAWholeFlashImage("mkii-bench-through");
  const auto timed = [&](const char* statePath) {
    setenv("MKII_SIM_STATE", statePath, 1);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = RunChild({MKII_BINARY, "--sim", "-q", "program", (dir / "image.bin")}).ok;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok ? seconds : -1;
  };
  double withFile = 0;
  double withoutFile = 0;
  for (auto _ : state) {
    const double with = timed((dir / "chip.state").c_str());
    const double without = timed("");  // memories in RAM only
    if (with < 0 || without < 0) {
      state.SkipWithError("mkii failed");
      break;
    }
    withFile += with;
    withoutFile += without;
  }
  unsetenv("MKII_SIM_STATE");
  if (withoutFile > 0) state.counters["times_without_state_file"] = withFile / withoutFile;
  fs::remove_all(dir);
}
BENCHMARK(BM_MkiiSimProgram128KiBWriteThrough)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
