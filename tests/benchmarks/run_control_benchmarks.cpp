// SPDX-License-Identifier: GPL-3.0-or-later
// How soon control comes back through the agent's callbacks, on the simulated emulator
// running the test firmware's counting loop: a run that meets a breakpoint at once, a stop
// request (Ctrl-C) while a run watches for break events, and 100 hits of one breakpoint.
// Each latency benchmark reports the median of its 50 samples.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "agent/run_state.h"
#include "commands/device_descriptor.h"
#include "link/emulator_device.h"
#include "link/usb_access.h"
#include "mkii/debug_agent.h"
#include "sim/emulator/bench.h"
#include "sim/emulator/simulated_usb.h"
#include "tests/support/firmware.h"

namespace mkii {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// A connected agent over a fresh simulated emulator whose flash holds the counting loop.
class CountingSession {
 public:
  explicit CountingSession(benchmark::State& state) {
    ReleaseEmulatorDevice();
    usb::InstallUsbAccessFactory(sim::CreateSimulatedUsbAccess);
    sim::Bench::Instance().Reset();
    auto& emulator = sim::Bench::Instance().Emulator();
    firmware_ = testing::LoadFirmware("counter");
    if (!emulator.Target().ExecutesCode() || !firmware_) {
      state.SkipWithError("no CPU core or no test firmware in this build");
      return;
    }
    emulator.Target().Write(sim::TargetMemory::Flash, 0, firmware_->flash);
    GetYGR(&table_);
    const auto block = BuildDeviceDescriptorBlock(emulator.Profile());
    if (table_.Connect(block.data()) != 0) state.SkipWithError("Connect failed");
    ready_ = true;
  }
  ~CountingSession() {
    if (ready_) table_.Disconnect();
    ReleaseEmulatorDevice();
    usb::InstallUsbAccessFactory({});
  }
  CountingSession(const CountingSession&) = delete;
  CountingSession& operator=(const CountingSession&) = delete;

  bool ready() const { return ready_; }
  DebugAgentTable& agent() { return table_; }
  uint32_t Word(const char* symbol) const { return firmware_->Word(symbol); }

 private:
  DebugAgentTable table_{};
  std::optional<testing::Firmware> firmware_;
  bool ready_ = false;
};

void ReportMedian(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2] * 1e3;
}

// Run with the flag set from one hit of the breakpoint in the loop to the next: go, the
// core's few hundred cycles, the break event, Run's return.
void BM_RunToABreakpointReachedAtOnce(benchmark::State& state) {
  CountingSession session(state);
  if (!session.ready()) return;
  int32_t handle = -1;
  session.agent().SetBreakpoint(session.Word("tick"), 0, &handle);
  session.agent().Run(1);  // to the breakpoint the first time
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (session.agent().Run(1) != 0) state.SkipWithError("Run failed");
    samples.push_back(Seconds(Clock::now() - start).count());
    state.SetIterationTime(samples.back());
  }
  ReportMedian(state, samples);
}
BENCHMARK(BM_RunToABreakpointReachedAtOnce)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// A stop request from another thread while Run waits for break events, from the request to
// its return (Run has sent forced stop and got the break event by then).
void BM_StopRequestWhileRunning(benchmark::State& state) {
  CountingSession session(state);
  if (!session.ready()) return;
  std::vector<double> samples;
  for (auto _ : state) {
    auto run = std::async(std::launch::async, [&] { return session.agent().Run(1); });
    while (!TargetIsRunning()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto start = Clock::now();
    session.agent().TargetControl(1, 1, 0);
    samples.push_back(Seconds(Clock::now() - start).count());
    state.SetIterationTime(samples.back());
    if (run.get() != 0) state.SkipWithError("the stopped run failed");
  }
  ReportMedian(state, samples);
}
BENCHMARK(BM_StopRequestWhileRunning)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// What a debugger's "continue 100 times" costs at one breakpoint.
void BM_HundredHitsOfOneBreakpoint(benchmark::State& state) {
  CountingSession session(state);
  if (!session.ready()) return;
  int32_t handle = -1;
  session.agent().SetBreakpoint(session.Word("tick"), 0, &handle);
  for (auto _ : state) {
    for (int hit = 0; hit < 100; ++hit) {
      if (session.agent().Run(1) != 0) state.SkipWithError("Run failed");
    }
  }
}
BENCHMARK(BM_HundredHitsOfOneBreakpoint)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mkii

BENCHMARK_MAIN();
