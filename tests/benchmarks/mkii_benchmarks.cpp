// SPDX-License-Identifier: GPL-3.0-or-later
// `mkii --sim program` of a full 128 KiB flash with the simulator's realistic timing, against
// the floor its page writes alone set (pages x t_WD_FLASH); the same over ISP for 32 KiB with
// verify, against the page writes and the SCK shift of every byte out and back at the SCK the
// part's clock allows; and what the
// run costs the machine without the timing: CPU time per KiB and peak memory of the process.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_profiles.h"
#include "devices/jtag_clock.h"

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
// flash) that mkii finds over ISP by itself; with a low fuse, the part is first set to run at
// that clock (not timed), and mkii raises SCK to what the clock allows once it has read it.
// The floor is the page writes plus the SCK shift of every byte out and back at that SCK.
void MkiiSimIspProgramVerify32KiBRealistic(benchmark::State& state, const char* device,
                                           std::optional<uint8_t> lowFuse = std::nullopt) {
  constexpr uint32_t kBytes = 32 * 1024;
  constexpr double kBitsPerByte = 32;  // one four-byte serial instruction per byte
  const mkii::DeviceProfile& part = device ? *mkii::FindDeviceProfile(device) : mkii::DefaultDeviceProfile();
  const auto targetHz = mkii::TargetClockHz(part, lowFuse.value_or(part.lowFuse));
  const double sckHz = mkii::JtagClockHz(mkii::IspClockSetting(targetHz.value_or(1000000)));
  const fs::path dir = fs::temp_directory_path() / ("mkii-isp-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<char> image(kBytes);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 29 + (i >> 8) * 5 + 1);
  std::ofstream((dir / "image.bin").string(), std::ios::binary).write(image.data(), std::ssize(image));
  const std::string mkii = "env MKII_SIM_TIMING=realistic MKII_SIM_STATE='" + (dir / "chip.state").string() +
                           "' MKII_SIM_DEVICE=" + std::string(part.name) + " '" MKII_BINARY "' --sim " +
                           (device ? "" : "--isp ") + "-q ";
  if (lowFuse && std::system((mkii + "fuses write --low " + std::to_string(*lowFuse)).c_str()) != 0) {
    state.SkipWithError("setting the clock fuses failed");
  }
  const std::string command = mkii + "program '" + (dir / "image.bin").string() + "'";
  double totalMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("mkii failed");
      break;
    }
    totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  const double pages = static_cast<double>(kBytes) / part.flashPageSize;
  const double floorMs = pages * part.times.flashPageUs / 1000.0 + 2 * kBytes * kBitsPerByte / sckHz * 1000.0;
  state.counters["sck_kHz"] = sckHz / 1000.0;
  state.counters["floor_ms"] = floorMs;
  if (state.iterations() > 0) {
    state.counters["times_the_floor"] = totalMs / static_cast<double>(state.iterations()) / floorMs;
  }
  fs::remove_all(dir);
}

void BM_MkiiSimIspProgramVerify32KiBRealistic(benchmark::State& state) {
  MkiiSimIspProgramVerify32KiBRealistic(state, nullptr);
}
void BM_MkiiSimIspProgramVerifyAtmega328PRealistic(benchmark::State& state) {
  MkiiSimIspProgramVerify32KiBRealistic(state, "ATmega328P");
}
// The ATmega328P on its 8 MHz RC oscillator, CKDIV8 unprogrammed (low fuse 0xE2).
void BM_MkiiSimIspProgramVerifyAtmega328PAt8MHzRealistic(benchmark::State& state) {
  MkiiSimIspProgramVerify32KiBRealistic(state, "ATmega328P", 0xE2);
}
BENCHMARK(BM_MkiiSimIspProgramVerify32KiBRealistic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_MkiiSimIspProgramVerifyAtmega328PRealistic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_MkiiSimIspProgramVerifyAtmega328PAt8MHzRealistic)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The child's own resource use, as wait4 reports it.
struct ChildUsage {
  bool ok = false;
  double cpuSeconds = 0;
  long maxRssKiB = 0;
};

ChildUsage RunChild(std::vector<std::string> arguments, int expectedExit = 0) {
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
  return {WIFEXITED(status) && WEXITSTATUS(status) == expectedExit, seconds(usage.ru_utime) + seconds(usage.ru_stime),
          usage.ru_maxrss};
}

// A folder of the benchmark's own holding image.bin, a whole flash of the part.
fs::path FolderWithAWholeFlashImage(const std::string& name,
                                    const mkii::DeviceProfile& part = mkii::DefaultDeviceProfile()) {
  const fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<char> image(part.flashSize);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + (i >> 8) * 7 + 3);
  std::ofstream((dir / "image.bin").string(), std::ios::binary).write(image.data(), std::ssize(image));
  return dir;
}

// The whole flash of the part, over JTAG: the ATmega128's 128 KiB, or another part's.
void MkiiSimProgramCost(benchmark::State& state, const char* device) {
  const mkii::DeviceProfile& part = device ? *mkii::FindDeviceProfile(device) : mkii::DefaultDeviceProfile();
  const fs::path dir = FolderWithAWholeFlashImage("mkii-bench-cost", part);
  setenv("MKII_SIM_STATE", (dir / "chip.state").c_str(), 1);
  setenv("MKII_SIM_DEVICE", std::string(part.name).c_str(), 1);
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
  unsetenv("MKII_SIM_DEVICE");
  const double kib = static_cast<double>(part.flashSize) / 1024.0;
  state.counters["cpu_ms_per_KiB"] = cpuSeconds * 1e3 / static_cast<double>(state.iterations()) / kib;
  state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
  fs::remove_all(dir);
}
void BM_MkiiSimProgram128KiBCost(benchmark::State& state) { MkiiSimProgramCost(state, nullptr); }
void BM_MkiiSimProgramAtmega2560Cost(benchmark::State& state) { MkiiSimProgramCost(state, "ATmega2560"); }
BENCHMARK(BM_MkiiSimProgramAtmega2560Cost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_MkiiSimProgram128KiBCost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

#ifdef MKII_AVR_OBJCOPY
// About 16 MiB of HEX text: 1 MiB of data in 16-byte records with extended linear address
// records, six times over (as in a file that several builds were appended to).
fs::path SixteenMiBHexFile(const fs::path& dir) {
  const fs::path path = dir / "big.hex";
  std::string text;
  const auto record = [&text](uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                               static_cast<uint8_t>(offset), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    char digits[3];
    text += ':';
    for (const uint8_t byte : bytes) {
      std::snprintf(digits, sizeof digits, "%02X", byte);
      text += digits;
      sum += byte;
    }
    std::snprintf(digits, sizeof digits, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    text += digits;
    text += "\r\n";
  };
  for (uint32_t base = 0; base < 1024 * 1024; base += 16) {
    if (base % 0x10000 == 0) record(4, 0, {0, static_cast<uint8_t>(base >> 16)});
    std::vector<uint8_t> data(16);
    for (uint32_t i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>((base + i) * 7 + ((base + i) >> 8) * 3 + 1);
    record(0, static_cast<uint16_t>(base), data);
  }
  std::ofstream file(path, std::ios::binary);
  for (int copy = 0; copy < 6; ++copy) file << text;
  file << ":00000001FF\r\n";
  return path;
}

// mkii reading a 16 MiB HEX file into its image, against avr-objcopy turning it into a binary:
// CPU time and peak memory of each process. The data lies beyond any part's flash, so mkii
// ends with the usage error that says so (exit 2), once the whole file is read.
void BM_MkiiReadHex16MiBAgainstObjcopy(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("mkii-bench-hex-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path hex = SixteenMiBHexFile(dir);
  constexpr int kUsageError = 2;
  double mkiiSeconds = 0;
  double objcopySeconds = 0;
  long mkiiPeakKiB = 0;
  long objcopyPeakKiB = 0;
  for (auto _ : state) {
    const ChildUsage mkii =
        RunChild({MKII_BINARY, "--sim", "-q", "--device", "ATmega2560", "verify", hex.string()}, kUsageError);
    const ChildUsage objcopy =
        RunChild({MKII_AVR_OBJCOPY, "-I", "ihex", "-O", "binary", hex.string(), (dir / "big.bin").string()});
    if (!mkii.ok || !objcopy.ok) {
      state.SkipWithError("mkii or avr-objcopy failed");
      break;
    }
    mkiiSeconds += mkii.cpuSeconds;
    objcopySeconds += objcopy.cpuSeconds;
    mkiiPeakKiB = std::max(mkiiPeakKiB, mkii.maxRssKiB);
    objcopyPeakKiB = std::max(objcopyPeakKiB, objcopy.maxRssKiB);
  }
  if (objcopySeconds > 0) state.counters["cpu_times_objcopy"] = mkiiSeconds / objcopySeconds;
  if (objcopyPeakKiB > 0) state.counters["peak_times_objcopy"] = double(mkiiPeakKiB) / double(objcopyPeakKiB);
  state.counters["peak_MiB"] = static_cast<double>(mkiiPeakKiB) / 1024.0;
  fs::remove_all(dir);
}
BENCHMARK(BM_MkiiReadHex16MiBAgainstObjcopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
#endif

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
