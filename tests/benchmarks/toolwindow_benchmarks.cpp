// SPDX-License-Identifier: GPL-3.0-or-later
// The tool window's transfers against the simulated emulator, and the HEX reader:
//   - programming a 128 KiB flash image of 16-byte records, by whole pages (the worker) and
//     record by record, counted in commands the emulator saw;
//   - program and verify with the part's realistic page write times;
//   - reading a HEX file with 1 MiB of data, beside srec_cat converting the same file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agent/callbacks.h"
#include "commands/memory.h"
#include "commands/programming_mode.h"
#include "devices/device_profiles.h"
#include "link/emulator_device.h"
#include "link/usb_access.h"
#include "platform/event.h"
#include "programming/hex_file.h"
#include "programming/message_log.h"
#include "programming/page_image.h"
#include "programming/programming_worker.h"
#include "sim/emulator/bench.h"
#include "sim/emulator/simulated_usb.h"

namespace mkii {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kImageSize = 128 * 1024;
constexpr uint32_t kRecordSize = 16;
constexpr uint8_t kWriteMemoryCommand = 0x04;
constexpr uint8_t kReadMemoryCommand = 0x05;

uint8_t PatternByte(std::size_t i) { return static_cast<uint8_t>(i * 31 + (i >> 8) * 7 + 3); }

MemoryChain FlashImageOfRecords() {
  MemoryChain chain;
  std::vector<uint8_t> record(kRecordSize);
  for (uint32_t address = 0; address < kImageSize; address += kRecordSize) {
    for (uint32_t i = 0; i < kRecordSize; ++i) record[i] = PatternByte(address + i);
    chain.Append(kMemoryFlash, address, record);
  }
  return chain;
}

// The default part connected and in programming mode, as the page leaves it for a job.
bool ConnectSimulatedTarget(bool realisticTiming) {
  ReleaseEmulatorDevice();
  usb::InstallUsbAccessFactory(sim::CreateSimulatedUsbAccess);
  sim::Bench::Instance().Reset();
  sim::Bench::Instance().Emulator().SetRealisticTiming(realisticTiming);
  const auto block = BuildDeviceDescriptorBlock(DefaultDeviceProfile());
  return Connect(block.data()) == kStatusOk && EnterProgrammingMode() == kStatusOk;
}

void Disconnected() {
  LeaveProgrammingMode();
  Disconnect();
  ReleaseEmulatorDevice();
  usb::InstallUsbAccessFactory({});
}

AgentStatus RunWorker(JobKind kind, MemoryRequest* chain) {
  WorkerJob job;
  job.kind = kind;
  job.chain = chain;
  job.doneEvent = std::make_shared<ManualResetEvent>();
  WorkerThread worker = StartWorker(job);
  job.doneEvent->Wait(std::chrono::hours(1));
  return job.result;
}

// Writes the chain as the worker does (by pages) or one WriteMemory request per record.
AgentStatus Program(bool byPages, MemoryChain& chain) {
  if (byPages) return RunWorker(JobKind::ProgramFlash, chain.First());
  const AgentStatus status = WriteMemory(chain.First());
  InvalidateFlashPageCache();
  return status;
}

void ProgramFlashImage(benchmark::State& state, bool byPages) {
  if (!ConnectSimulatedTarget(false)) state.SkipWithError("the simulated target did not connect");
  MemoryChain chain = FlashImageOfRecords();
  sim::SimulatedEmulator& emulator = sim::Bench::Instance().Emulator();
  double writes = 0;
  double reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    EraseChip();
    InvalidateFlashPageCache();
    emulator.ClearLog();
    state.ResumeTiming();
    if (Program(byPages, chain) != kStatusOk) {
      state.SkipWithError("programming failed");
      break;
    }
    for (const sim::LoggedCommand& command : emulator.CommandLog()) {
      writes += command.Code() == kWriteMemoryCommand;
      reads += command.Code() == kReadMemoryCommand;
    }
  }
  state.counters["writes"] = benchmark::Counter(writes, benchmark::Counter::kAvgIterations);
  state.counters["reads"] = benchmark::Counter(reads, benchmark::Counter::kAvgIterations);
  state.counters["pages"] = kImageSize / DefaultDeviceProfile().flashPageSize;
  Disconnected();
}

void BM_ProgramFlash128KiBByPages(benchmark::State& state) { ProgramFlashImage(state, true); }
void BM_ProgramFlash128KiBByRecords(benchmark::State& state) { ProgramFlashImage(state, false); }
BENCHMARK(BM_ProgramFlash128KiBByPages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProgramFlash128KiBByRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

// Program and verify, with the part's page write and erase times.
void ProgramAndVerifyRealistic(benchmark::State& state, bool byPages) {
  if (!ConnectSimulatedTarget(true)) state.SkipWithError("the simulated target did not connect");
  MemoryChain chain = FlashImageOfRecords();
  for (auto _ : state) {
    state.PauseTiming();
    EraseChip();
    InvalidateFlashPageCache();
    state.ResumeTiming();
    if (Program(byPages, chain) != kStatusOk || RunWorker(JobKind::VerifyFlash, chain.First()) != kStatusOk) {
      state.SkipWithError("program or verify failed");
      break;
    }
  }
  Disconnected();
}

void BM_ProgramVerify128KiBRealisticByPages(benchmark::State& state) { ProgramAndVerifyRealistic(state, true); }
void BM_ProgramVerify128KiBRealisticByRecords(benchmark::State& state) { ProgramAndVerifyRealistic(state, false); }
BENCHMARK(BM_ProgramVerify128KiBRealisticByPages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ProgramVerify128KiBRealisticByRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- Reading HEX files ----

// Files made for the run, removed at its end.
std::vector<fs::path>& Leftovers() {
  static std::vector<fs::path> paths;
  return paths;
}

// A HEX file with 1 MiB of data in 16-byte records, made once per run: by srec_cat where it
// is installed (extended linear address records, as toolchains write them), else by ours.
const fs::path& OneMiBHexFile() {
  static const fs::path path = [] {
    const fs::path dir = fs::temp_directory_path();
    const fs::path binary = dir / ("mkii-bench-" + std::to_string(getpid()) + ".bin");
    const fs::path hex = dir / ("mkii-bench-" + std::to_string(getpid()) + ".hex");
    Leftovers() = {binary, hex, hex.string() + ".out"};
    std::vector<uint8_t> data(1024 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = PatternByte(i);
    std::ofstream(binary, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::ssize(data));
#ifdef MKII_SREC_CAT
    const std::string command = std::string(MKII_SREC_CAT) + " '" + binary.string() + "' -binary -o '" + hex.string() +
                                "' -intel -Output_Block_Size 16";
    if (std::system(command.c_str()) == 0) return hex;
#endif
    std::ofstream file(hex, std::ios::binary);
    HexWriter writer(file);
    writer.WriteBlock(0, data);
    file << kHexEndOfFileLine;
    return hex;
  }();
  return path;
}

void BM_ReadHexFile1MiB(benchmark::State& state) {
  const std::string path = OneMiBHexFile().string();
  for (auto _ : state) {
    MemoryChain chain;
    MessageLines log;
    if (!ReadHexFile(chain, kMemoryFlash, path, log)) {
      state.SkipWithError("the file was refused");
      break;
    }
    benchmark::DoNotOptimize(chain.First());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_ReadHexFile1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// About 16 MiB of HEX text: the 1 MiB file's records six times over, so every address is
// written six times, as in a file that several builds were appended to.
const fs::path& SixteenMiBHexFile() {
  static const fs::path path = [] {
    const fs::path& one = OneMiBHexFile();
    std::ifstream in(one, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    text.resize(text.rfind(kHexEndOfFileLine));
    const fs::path big = one.string() + ".16";
    Leftovers().push_back(big);
    std::ofstream out(big, std::ios::binary);
    for (int copy = 0; copy < 6; ++copy) out << text;
    out << kHexEndOfFileLine;
    return big;
  }();
  return path;
}

void BM_ReadHexFile16MiB(benchmark::State& state) {
  for (auto _ : state) {
    MemoryChain chain;
    MessageLines log;
    if (!ReadHexFile(chain, kMemoryFlash, SixteenMiBHexFile().string(), log)) return state.SkipWithError("refused");
    benchmark::DoNotOptimize(chain.First());
  }
}
BENCHMARK(BM_ReadHexFile16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a program job does with the chain before it writes: whole pages, each once.
void BM_BuildPageImageFromHex16MiB(benchmark::State& state) {
  MemoryChain chain;
  MessageLines log;
  if (!ReadHexFile(chain, kMemoryFlash, SixteenMiBHexFile().string(), log)) return state.SkipWithError("refused");
  const auto pageSize = [](uint32_t) -> std::optional<uint32_t> { return 256; };
  for (auto _ : state) {
    PageImage image(pageSize);
    for (const MemoryRequest* request = chain.First(); request; request = request->next) image.Add(*request);
    MemoryChain writes = image.WriteChain();
    benchmark::DoNotOptimize(writes.First());
  }
}
BENCHMARK(BM_BuildPageImageFromHex16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef MKII_SREC_CAT
void BM_SrecCat1MiBToBinary(benchmark::State& state) {
  const fs::path hex = OneMiBHexFile();
  const std::string command =
      std::string(MKII_SREC_CAT) + " '" + hex.string() + "' -intel -o '" + hex.string() + ".out' -binary";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("srec_cat failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(hex)));
}
BENCHMARK(BM_SrecCat1MiBToBinary)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
}  // namespace mkii

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const std::filesystem::path& leftover : mkii::Leftovers()) {
    std::error_code ignored;
    std::filesystem::remove(leftover, ignored);
  }
  return 0;
}
