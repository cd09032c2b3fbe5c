// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated target's CPU core: simulated MHz free-running and with four breakpoints and
// two data breakpoints armed (none of them hit), and how long a stop request takes to reach
// a running core. The program is the counting loop of the test firmware.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "devices/device_profiles.h"
#include "sim/chip/target_model.h"
#include "tests/support/firmware.h"

#ifdef MKII_BENCH_SIMAVR
extern "C" {
#include <sim_avr.h>
}
#endif

namespace mkii::sim {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<TargetModel> CountingTarget(benchmark::State& state) {
  auto target = CreateCoreTargetModel(DefaultDeviceProfile());
  const auto firmware = testing::LoadFirmware("counter");
  if (!target || !firmware) {
    state.SkipWithError("no CPU core or no test firmware in this build");
    return nullptr;
  }
  target->Write(TargetMemory::Flash, 0, firmware->flash);
  return target;
}

void SimulatedMhz(benchmark::State& state, const RunPlan& plan) {
  auto target = CountingTarget(state);
  if (!target) return;
  uint64_t cycles = 0;
  std::chrono::duration<double> seconds{0};
  for (auto _ : state) {
    const uint64_t before = target->Cycles();
    const auto start = std::chrono::steady_clock::now();
    target->Run(plan);
    std::this_thread::sleep_for(100ms);
    target->Stop();
    seconds += std::chrono::steady_clock::now() - start;
    cycles += target->Cycles() - before;
  }
  state.counters["simulated_MHz"] = static_cast<double>(cycles) / seconds.count() / 1e6;
}

void BM_FreeRunning(benchmark::State& state) { SimulatedMhz(state, {}); }
BENCHMARK(BM_FreeRunning)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_FourBreakpointsTwoWatchpoints(benchmark::State& state) {
  RunPlan plan;
  plan.breakpoints = {0x8000, 0x8100, 0x8200, 0x8300};  // far from the loop
  plan.watches = {{0x0800, WatchMode::Access}, {0x0801, WatchMode::Write}};
  SimulatedMhz(state, plan);
}
BENCHMARK(BM_FourBreakpointsTwoWatchpoints)->Iterations(10)->Unit(benchmark::kMillisecond);

#ifdef MKII_BENCH_SIMAVR
// simavr's own run loop (avr_run) on the same program and part, for as long: the yardstick.
void BM_SimavrOwnLoop(benchmark::State& state) {
  const auto firmware = testing::LoadFirmware("counter");
  avr_t* avr = avr_make_mcu_by_name("atmega128");
  if (!firmware || avr == nullptr) return state.SkipWithError("no simavr core or no test firmware");
  avr_init(avr);
  avr->frequency = 1000000;
  std::copy(firmware->flash.begin(), firmware->flash.end(), avr->flash);
  uint64_t cycles = 0;
  std::chrono::duration<double> seconds{0};
  for (auto _ : state) {
    const uint64_t before = avr->cycle;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 100ms) {
      for (int i = 0; i < 20000; ++i) avr_run(avr);
    }
    seconds += std::chrono::steady_clock::now() - start;
    cycles += avr->cycle - before;
  }
  state.counters["simulated_MHz"] = static_cast<double>(cycles) / seconds.count() / 1e6;
  avr_terminate(avr);
}
BENCHMARK(BM_SimavrOwnLoop)->Iterations(10)->Unit(benchmark::kMillisecond);
#endif

// From the stop request to a core that no longer executes.
void BM_StopLatency(benchmark::State& state) {
  auto target = CountingTarget(state);
  if (!target) return;
  for (auto _ : state) {
    target->Run({});
    std::this_thread::sleep_for(2ms);
    const auto start = std::chrono::steady_clock::now();
    target->Stop();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_StopLatency)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mkii::sim

BENCHMARK_MAIN();
