// SPDX-License-Identifier: GPL-3.0-or-later
// gdb's `load` of a 128 KiB image through mkii gdbserver against `mkii program` of the same
// image, each on the simulated emulator: the load as gdb sends it (vFlashErase, 14 KiB
// vFlashWrite packets, vFlashDone) to a running server, and both as whole runs, each
// process starting, connecting and programming.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "programming/hex_file.h"
#include "tests/tools/gdbserver/gdbserver_fixture.h"

namespace {

using mkii::gdb::testing::Client;
using mkii::gdb::testing::Quoted;
using mkii::gdb::testing::ServerProcess;

constexpr std::size_t kImageSize = 128 * 1024;
constexpr std::size_t kGdbWriteSize = 14563;  // what avr-gdb 13 sends per vFlashWrite with PacketSize 0x4000

struct Workspace {
  std::filesystem::path dir;
  std::vector<uint8_t> image;
  Workspace() {
    char pattern[] = "/tmp/mkii-gdb-bench-XXXXXX";
    dir = mkdtemp(pattern);
    std::mt19937 random(13);
    image.resize(kImageSize);
    for (uint8_t& byte : image) byte = static_cast<uint8_t>(random());
    std::ofstream hex(dir / "image.hex");
    mkii::HexWriter(hex).WriteBlock(0, image);
    hex << mkii::kHexEndOfFileLine << "\r\n";
  }
  ~Workspace() { std::filesystem::remove_all(dir); }
};

Workspace& Files() {
  static Workspace workspace;
  return workspace;
}

bool Load(Client& client, const std::vector<uint8_t>& image) {
  if (client.Ask("vFlashErase:0,20000") != "OK") return false;
  for (std::size_t at = 0; at < image.size(); at += kGdbWriteSize) {
    const std::size_t count = std::min(kGdbWriteSize, image.size() - at);
    char address[24];
    std::snprintf(address, sizeof address, "%zx", at);
    const std::string data(reinterpret_cast<const char*>(image.data() + at), count);
    if (client.Ask("vFlashWrite:" + std::string(address) + ":" + data) != "OK") return false;
  }
  return client.Ask("vFlashDone") == "OK";
}

void BM_GdbLoadToARunningServer(benchmark::State& state) {
  Workspace& files = Files();
  ServerProcess server(MKII_BINARY, files.dir, {});
  Client client(server.Port().value_or(0));
  if (!client.Connected()) return state.SkipWithError(("no server: " + server.Log()).c_str());
  if (client.Ask("QStartNoAckMode") != "OK") return state.SkipWithError("no answer");
  for (auto _ : state) {
    if (!Load(client, files.image)) return state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_GdbLoadToARunningServer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The server's peak resident memory, in KiB, from the kernel's account of the process.
double PeakResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

// A flood of writes into one erased page without a vFlashDone: the loader holds that page
// only, so the server's peak memory stays where it was whatever the count.
void BM_GdbFloodOfFlashWrites(benchmark::State& state) {
  Workspace& files = Files();
  ServerProcess server(MKII_BINARY, files.dir, {});
  Client client(server.Port().value_or(0));
  if (!client.Connected()) return state.SkipWithError(("no server: " + server.Log()).c_str());
  if (client.Ask("QStartNoAckMode") != "OK" || client.Ask("vFlashErase:0,100") != "OK") {
    return state.SkipWithError("no answer");
  }
  const std::string write = "vFlashWrite:0:" + std::string(256, 'A');
  const double before = PeakResidentKib(server.Pid());
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) client.Send(write);
    for (int64_t i = 0; i < state.range(0); ++i) {
      if (client.Next() != "OK") return state.SkipWithError("a write was refused");
    }
  }
  state.counters["peak_growth_KiB"] = PeakResidentKib(server.Pid()) - before;
}
BENCHMARK(BM_GdbFloodOfFlashWrites)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole server run: start, connect to the emulator, take a client, load, end.
void BM_GdbServerRunWithLoad(benchmark::State& state) {
  Workspace& files = Files();
  for (auto _ : state) {
    ServerProcess server(MKII_BINARY, files.dir, {"--once"});
    Client client(server.Port().value_or(0));
    if (!client.Connected() || client.Ask("QStartNoAckMode") != "OK" || !Load(client, files.image)) {
      return state.SkipWithError("load failed");
    }
    client.Ask("D");
    server.Wait();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_GdbServerRunWithLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole `mkii program` run: start, connect, erase, program, verify, end.
void BM_MkiiProgramRun(benchmark::State& state) {
  Workspace& files = Files();
  const std::string command = "MKII_SIM_STATE=" + Quoted((files.dir / "program.state").string()) + " " +
                              Quoted(MKII_BINARY) + " --sim --quiet program " +
                              Quoted((files.dir / "image.hex").string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("mkii program failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_MkiiProgramRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
