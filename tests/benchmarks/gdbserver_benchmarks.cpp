// SPDX-License-Identifier: GPL-3.0-or-later
// gdb's `load` of a 128 KiB image through mkii gdbserver against `mkii program` of the same
// image, each on the simulated emulator: the load as gdb sends it (vFlashErase, 14 KiB
// vFlashWrite packets, vFlashDone) to a running server, and both as whole runs, each
// process starting, connecting and programming. Then how soon a stop comes back, in raw
// packets as gdb sends them, from mkii gdbserver and, where it is installed, from simavr's
// own gdb stub running the same ELF file: a breakpoint reached at once, a Ctrl-C, and 100
// hits of one breakpoint.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "programming/hex_file.h"
#include "tests/support/firmware.h"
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

// --- Stop latency, side by side with simavr's stub ---------------------------------------

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kSimavrGdbPort = 1234;  // simavr -g listens there and nowhere else

std::filesystem::path FirmwareElf(const char* name) {
#ifdef MKII_TEST_FIRMWARE
  return std::filesystem::path(MKII_TEST_FIRMWARE) / (std::string(name) + ".elf");
#else
  return std::filesystem::path(name);
#endif
}
std::filesystem::path CounterElf() { return FirmwareElf("counter"); }

// A client as gdb is one: every write leaves at once (no Nagle delay behind an unanswered
// segment), so the figures are the stub's and not TCP's.
class PromptClient {
 public:
  explicit PromptClient(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~PromptClient() { close(fd_); }
  PromptClient(const PromptClient&) = delete;
  PromptClient& operator=(const PromptClient&) = delete;

  bool Connected() const { return connected_; }
  bool SendRaw(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // The next packet's payload, acknowledgements skipped; nothing within 5 s.
  std::optional<std::string> NextPacket() {
    for (auto until = Clock::now() + 5s;;) {
      while (!pending_.empty()) {
        mkii::gdb::Input input = std::move(pending_.front());
        pending_.erase(pending_.begin());
        if (input.kind == mkii::gdb::InputKind::Packet) return input.payload;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd readable{fd_, POLLIN, 0};
      if (left <= 0ms || poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char bytes[4096];
      const ssize_t count = recv(fd_, bytes, sizeof bytes, 0);
      if (count <= 0) return std::nullopt;
      reader_.Feed(std::string_view(bytes, static_cast<std::size_t>(count)), pending_);
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  mkii::gdb::PacketReader reader_;
  std::vector<mkii::gdb::Input> pending_;
};

// A gdb stub running a test program, and a client of ours connected to it unless avr-gdb
// is to be the client.
class Stub {
 public:
  virtual ~Stub() = default;
  uint16_t port() const { return port_; }
  bool Ready() const { return port_ != 0 && (!client_ || client_->Connected()); }

  void Send(const std::string& payload) { client_->SendRaw(mkii::gdb::EncodePacket(payload)); }
  void Interrupt() { client_->SendRaw("\x03"); }
  // A packet out and the packet that answers it.
  std::optional<std::string> Ask(const std::string& payload) {
    Send(payload);
    return Reply();
  }
  // The next packet but console output (O packets, which gdb prints), acknowledged when the
  // stub wants acknowledgements.
  std::optional<std::string> Reply() {
    for (;;) {
      std::optional<std::string> reply = client_->NextPacket();
      if (reply && acks_) client_->SendRaw("+");
      if (!reply || reply->empty() || (*reply)[0] != 'O' || *reply == "OK") return reply;
    }
  }

 protected:
  void Connect() {
    client_ = std::make_unique<PromptClient>(port_);
    acks_ = !(client_->Connected() && Ask("QStartNoAckMode") == "OK");
  }

  uint16_t port_ = 0;
  std::unique_ptr<PromptClient> client_;
  bool acks_ = true;
};

class MkiiStub final : public Stub {
 public:
  MkiiStub(const std::filesystem::path& dir, const std::filesystem::path& elf, bool connect) {
    const std::string program = "MKII_SIM_STATE=" + Quoted((dir / "chip.state").string()) + " " + Quoted(MKII_BINARY) +
                                " --sim --quiet program " + Quoted(elf.string());
    if (std::system(program.c_str()) != 0) return;
    server_ = std::make_unique<ServerProcess>(MKII_BINARY, dir, std::vector<std::string>{});
    port_ = server_->Port().value_or(0);
    if (connect && port_ != 0) Connect();
  }

 private:
  std::unique_ptr<ServerProcess> server_;
};

class SimavrStub final : public Stub {
 public:
  SimavrStub(const std::filesystem::path& elf, bool connect) {
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execlp("simavr", "simavr", "-m", "atmega128", "-f", "16000000", "-g", elf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ <= 0) return;
    std::this_thread::sleep_for(300ms);  // listening by then; a probe would take its one client
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != 0) return;  // not installed, or failed
    port_ = kSimavrGdbPort;
    if (connect) Connect();
  }
  ~SimavrStub() override {
    client_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

struct StubWorkspace {
  std::filesystem::path dir;
  StubWorkspace() {
    char pattern[] = "/tmp/mkii-gdb-stop-XXXXXX";
    dir = mkdtemp(pattern);
  }
  ~StubWorkspace() { std::filesystem::remove_all(dir); }
};

enum class StubKind { Mkii, Simavr };

// The stub, or nothing (and the benchmark skipped) when it cannot run here.
std::unique_ptr<Stub> StartStub(benchmark::State& state, StubKind kind, const StubWorkspace& workspace,
                                const std::filesystem::path& elf = CounterElf(), bool connect = true) {
  if (!std::filesystem::exists(elf)) {
    state.SkipWithError("the AVR toolchain built no test firmware");
    return nullptr;
  }
  std::unique_ptr<Stub> stub;
  if (kind == StubKind::Mkii) {
    stub = std::make_unique<MkiiStub>(workspace.dir, elf, connect);
  } else {
    stub = std::make_unique<SimavrStub>(elf, connect);
  }
  if (!stub->Ready()) {
    state.SkipWithError(kind == StubKind::Mkii ? "mkii gdbserver did not start" : "simavr is not installed");
    return nullptr;
  }
  return stub;
}

bool IsStopReply(const std::optional<std::string>& reply) {
  return reply && !reply->empty() && ((*reply)[0] == 'S' || (*reply)[0] == 'T');
}

uint32_t TickAddress() {
  const auto firmware = mkii::testing::LoadFirmware("counter");
  return firmware ? firmware->Symbol("tick") : 0;
}

void ReportMedian(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2] * 1e3;
}

bool SetTickBreakpoint(Stub& stub) {
  char packet[32];
  std::snprintf(packet, sizeof packet, "Z0,%x,2", TickAddress());
  return stub.Ask(packet) == "OK" && IsStopReply(stub.Ask("c"));
}

// `c` from the breakpoint in the loop round to it again: a few hundred cycles.
void BM_GdbContinueToABreakpointReachedAtOnce(benchmark::State& state, StubKind kind) {
  StubWorkspace workspace;
  auto stub = StartStub(state, kind, workspace);
  if (!stub) return;
  if (!SetTickBreakpoint(*stub)) return state.SkipWithError("no breakpoint");
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!IsStopReply(stub->Ask("c"))) return state.SkipWithError("no stop reply");
    samples.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    state.SetIterationTime(samples.back());
  }
  ReportMedian(state, samples);
}
BENCHMARK_CAPTURE(BM_GdbContinueToABreakpointReachedAtOnce, mkii, StubKind::Mkii)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GdbContinueToABreakpointReachedAtOnce, simavr, StubKind::Simavr)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

// Ctrl-C 1 to 5 ms into a `c`, at a delay drawn anew each time (the same draws for both
// stubs): from the interrupt byte to the stop reply. A fixed delay can fall at the same
// point of whatever period a stub polls in, and hide it.
void BM_GdbInterrupt(benchmark::State& state, StubKind kind) {
  StubWorkspace workspace;
  auto stub = StartStub(state, kind, workspace);
  if (!stub) return;
  std::mt19937 draws(35);
  std::uniform_int_distribution<int> delayUs(1000, 5000);
  std::vector<double> samples;
  for (auto _ : state) {
    stub->Send("c");
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(draws)));
    const auto start = Clock::now();
    stub->Interrupt();
    if (!IsStopReply(stub->Reply())) return state.SkipWithError("no stop reply");
    samples.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    state.SetIterationTime(samples.back());
  }
  ReportMedian(state, samples);
}
BENCHMARK_CAPTURE(BM_GdbInterrupt, mkii, StubKind::Mkii)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GdbInterrupt, simavr, StubKind::Simavr)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

void BM_GdbHundredHitsOfOneBreakpoint(benchmark::State& state, StubKind kind) {
  StubWorkspace workspace;
  auto stub = StartStub(state, kind, workspace);
  if (!stub) return;
  if (!SetTickBreakpoint(*stub)) return state.SkipWithError("no breakpoint");
  for (auto _ : state) {
    for (int hit = 0; hit < 100; ++hit) {
      if (!IsStopReply(stub->Ask("c"))) return state.SkipWithError("no stop reply");
    }
  }
}
BENCHMARK_CAPTURE(BM_GdbHundredHitsOfOneBreakpoint, mkii, StubKind::Mkii)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_GdbHundredHitsOfOneBreakpoint, simavr, StubKind::Simavr)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- avr-gdb's own stepping over the recursion ---------------------------------------------

// avr-gdb in batch mode on the recursion program; each timed command sits between two
// "mark" lines that print the clock. The seconds of each timed command, in order.
std::vector<double> TimedGdbCommands(uint16_t port, const std::filesystem::path& dir,
                                     const std::vector<std::string>& commands) {
  const std::filesystem::path script = dir / "session.gdb";
  {
    std::ofstream out(script);
    out << "set confirm off\nset pagination off\ntarget remote :" << port << "\n";
    for (const std::string& command : commands) out << command << "\n";
    out << "kill\n";
  }
  const std::string command = "avr-gdb -batch -nx -x " + Quoted(script.string()) + " " +
                              Quoted(FirmwareElf("recursion").string()) + " 2>/dev/null";
  std::FILE* gdb = popen(command.c_str(), "r");
  if (gdb == nullptr) return {};
  std::vector<double> marks;
  char line[512];
  while (std::fgets(line, sizeof line, gdb)) {
    double at = 0;
    if (std::sscanf(line, "mark %lf", &at) == 1) marks.push_back(at);
  }
  pclose(gdb);
  std::vector<double> seconds;
  for (std::size_t i = 1; i < marks.size(); i += 2) seconds.push_back(marks[i] - marks[i - 1]);
  return seconds;
}

// `next` over depth(n - 1) in the outermost call: each of the 20 deeper levels returns to
// the step's stop address. `finish` out of depth(19): 19 returns meet its stop address. A
// breakpoint with the condition n == 1 is met 20 times and stops on the 20th.
void BM_GdbNextFinishAndConditionalThroughARecursion(benchmark::State& state, StubKind kind) {
  const std::string mark = "shell date +mark\\ %s.%N";
  std::vector<double> next, finish, conditional;
  for (auto _ : state) {
    StubWorkspace workspace;
    auto stub = StartStub(state, kind, workspace, FirmwareElf("recursion"), false);
    if (!stub) return;
    const auto seconds = TimedGdbCommands(stub->port(), workspace.dir,
                                          {"break depth", "continue", "delete", "next", mark, "next", mark, "step",
                                           mark, "finish", mark, "break depth if n == 1", mark, "continue", mark});
    if (seconds.size() != 3) return state.SkipWithError("avr-gdb did not get through the session");
    next.push_back(seconds[0]);
    finish.push_back(seconds[1]);
    conditional.push_back(seconds[2]);
  }
  const auto median = [](std::vector<double>& values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2] * 1e3;
  };
  state.counters["next_ms"] = median(next);
  state.counters["finish_ms"] = median(finish);
  state.counters["conditional_20th_hit_ms"] = median(conditional);
}
BENCHMARK_CAPTURE(BM_GdbNextFinishAndConditionalThroughARecursion, mkii, StubKind::Mkii)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_GdbNextFinishAndConditionalThroughARecursion, simavr, StubKind::Simavr)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- Over debugWIRE, at the target's clock ------------------------------------------------

// mkii gdbserver over debugWIRE on an ATmega328P running the counter, with realistic timing:
// every exchange crosses the one wire at the target's clock / 128. lowFuse: 0x62 is the
// factory 1 MHz (8 MHz RC divided by 8), 0xE2 the RC's 8 MHz undivided.
class DebugWireStub final : public Stub {
 public:
  DebugWireStub(const std::filesystem::path& dir, uint8_t lowFuse) {
    const std::string chip = "MKII_SIM_DEVICE=ATmega328P MKII_SIM_STATE=" + Quoted((dir / "chip.state").string()) +
                             " " + Quoted(MKII_BINARY) + " --sim --quiet --device ATmega328P ";
    char fuses[64];
    std::snprintf(fuses, sizeof fuses, "--allow-lockout fuses write 0x%02X 0x99 0xFF", lowFuse);
    for (const std::string& step : {"program " + Quoted(FirmwareElf("counter_atmega328p").string()), std::string(fuses),
                                    std::string("power-cycle")}) {
      if (std::system((chip + step + " >/dev/null 2>&1").c_str()) != 0) return;
    }
    server_ = std::make_unique<ServerProcess>(
        MKII_BINARY, dir, std::vector<std::string>{"--device", "ATmega328P"},
        std::vector<std::string>{"MKII_SIM_DEVICE=ATmega328P", "MKII_SIM_TIMING=realistic"});
    port_ = server_->Port().value_or(0);
    if (port_ != 0) Connect();
  }

 private:
  std::unique_ptr<ServerProcess> server_;
};

std::unique_ptr<Stub> StartDebugWireStub(benchmark::State& state, const StubWorkspace& workspace) {
  if (!std::filesystem::exists(FirmwareElf("counter_atmega328p"))) {
    state.SkipWithError("the AVR toolchain built no test firmware");
    return nullptr;
  }
  auto stub = std::make_unique<DebugWireStub>(workspace.dir, static_cast<uint8_t>(state.range(0)));
  if (!stub->Ready()) {
    state.SkipWithError("mkii gdbserver did not start over debugWIRE");
    return nullptr;
  }
  return stub;
}

// Each iteration: the time from what starts it (sent by go, after prepare) to the stop reply.
void TimeStops(
    benchmark::State& state, Stub& stub, const std::function<void()>& go,
    const std::function<void()>& prepare = [] {}) {
  std::vector<double> samples;
  for (auto _ : state) {
    prepare();
    const auto start = Clock::now();
    go();
    if (!IsStopReply(stub.Reply())) return state.SkipWithError("no stop reply");
    samples.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    state.SetIterationTime(samples.back());
  }
  ReportMedian(state, samples);
}

// gdb's stepi: the step, then the registers for the stop reply.
void BM_DebugWireStepi(benchmark::State& state) {
  StubWorkspace workspace;
  if (auto stub = StartDebugWireStub(state, workspace)) TimeStops(state, *stub, [&] { stub->Send("s"); });
}
BENCHMARK(BM_DebugWireStepi)->Arg(0x62)->Arg(0xE2)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// gdb's range step (vCont;r) through a line of main's loop, `++counter`: five instructions
// from main's start to the call, one stop reply. Each iteration starts at main by a `c` to a
// breakpoint there (not timed). Stepping the line without range steps costs five stepi.
void BM_DebugWireLineByRangeStep(benchmark::State& state) {
  StubWorkspace workspace;
  auto stub = StartDebugWireStub(state, workspace);
  if (!stub) return;
  const auto firmware = mkii::testing::LoadFirmware("counter_atmega328p");
  const uint32_t start = firmware ? firmware->Symbol("main") : 0;
  constexpr uint32_t kLineBytes = 0x12;  // lds, lds, adiw, sts, sts
  char breakAtStart[32];
  std::snprintf(breakAtStart, sizeof breakAtStart, "%x,2", start);
  char range[48];
  std::snprintf(range, sizeof range, "vCont;r%x,%x", start, start + kLineBytes);
  TimeStops(
      state, *stub, [&] { stub->Send(range); },
      [&] {
        stub->Ask(std::string("Z1,") + breakAtStart);
        stub->Ask("c");
        stub->Ask(std::string("z1,") + breakAtStart);
      });
}
BENCHMARK(BM_DebugWireLineByRangeStep)
    ->Arg(0x62)
    ->Arg(0xE2)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// Ctrl-C 20 ms into a `c`: from the interrupt byte to the stop reply.
void BM_DebugWireInterrupt(benchmark::State& state) {
  StubWorkspace workspace;
  auto stub = StartDebugWireStub(state, workspace);
  if (!stub) return;
  TimeStops(
      state, *stub, [&] { stub->Interrupt(); },
      [&] {
        stub->Send("c");
        std::this_thread::sleep_for(20ms);
      });
}
BENCHMARK(BM_DebugWireInterrupt)->Arg(0x62)->Arg(0xE2)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// `c` round the loop to the breakpoint on tick, a BREAK in flash, written at the first round and kept
// (debugWIRE has no comparator for the debugger).
void BM_DebugWireContinueToABreakpoint(benchmark::State& state) {
  StubWorkspace workspace;
  auto stub = StartDebugWireStub(state, workspace);
  if (!stub) return;
  const auto firmware = mkii::testing::LoadFirmware("counter_atmega328p");
  char packet[32];
  std::snprintf(packet, sizeof packet, "Z1,%x,2", firmware ? firmware->Symbol("tick") : 0);
  if (stub->Ask(packet) != "OK" || !IsStopReply(stub->Ask("c"))) return state.SkipWithError("no breakpoint");
  TimeStops(state, *stub, [&] { stub->Send("c"); });
}
BENCHMARK(BM_DebugWireContinueToABreakpoint)
    ->Arg(0x62)
    ->Arg(0xE2)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
