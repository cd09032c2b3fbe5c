// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/gdbserver/firmware_run.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/host_window.h"
#include "programming/cli_error.h"
#include "programming/image.h"
#include "sim/chip/serial_port.h"
#include "tools/gdbserver/agent_host.h"
#include "tools/gdbserver/chip_connect.h"
#include "tools/gdbserver/debugwire_server.h"
#include "tools/gdbserver/flash_loader.h"
#include "tools/gdbserver/target.h"

namespace mkii::gdb {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollStep = std::chrono::milliseconds(20);  // the host window is pumped between steps
constexpr uintptr_t kStopModeDefault = 1;
constexpr char kLogSymbol[] = "mkii_run_log";
constexpr char kFlushSymbol[] = "mkii_run_log_flush";

// The simulated target's USART0 appended to a file of our own, read as it grows.
class SerialCapture {
 public:
  SerialCapture() {
    std::string path = (std::filesystem::temp_directory_path() / "mkii-run-serial-XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("cannot create a file for the simulated target's serial output");
    close(fd);
    path_ = path;
    setenv(sim::kSerialEnvironmentVariable, path_.c_str(), 1);  // read as the simulator starts
  }
  ~SerialCapture() {
    unsetenv(sim::kSerialEnvironmentVariable);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  SerialCapture(const SerialCapture&) = delete;
  SerialCapture& operator=(const SerialCapture&) = delete;

  std::string TakeNew() {
    std::ifstream file(path_, std::ios::binary);
    file.seekg(read_);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    read_ += static_cast<std::streamoff>(text.size());
    return text;
  }

 private:
  std::string path_;
  std::streamoff read_ = 0;
};

// Run blocks until the target stops, so it goes to a thread; the host's stop request comes
// from this one.
class RunningTarget {
 public:
  explicit RunningTarget(const DebugAgentTable& agent) : agent_(agent) {
    thread_ = std::thread([this] {
      status_ = agent_.Run(1);
      done_ = true;
    });
  }
  ~RunningTarget() { Stop(); }
  RunningTarget(const RunningTarget&) = delete;
  RunningTarget& operator=(const RunningTarget&) = delete;

  bool Done() const { return done_; }
  // Asked again until Run ends: a request made before Run has started the target is lost.
  void Stop() {
    while (thread_.joinable() && !done_) {
      agent_.TargetControl(kControlStop, kStopModeDefault, 0);
      MkiiPumpMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (thread_.joinable()) thread_.join();
  }
  AgentStatus Status() const { return status_; }

 private:
  const DebugAgentTable& agent_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<AgentStatus> status_{0};
};

class Runner {
 public:
  Runner(Target& target, const FirmwareRun& run, const RunHooks& hooks, std::map<std::string, uint32_t> symbols)
      : target_(target), run_(run), hooks_(hooks), symbols_(std::move(symbols)) {}

  void Load(const MemoryImage& image);
  RunOutcome Run(SerialCapture* serial);

 private:
  void Fail(const std::string& what) {
    const std::string problem = target_.TakeProblem();
    throw std::runtime_error(what + (problem.empty() ? "" : ": " + problem));
  }
  void Break(uint32_t address, const std::string& name);
  void Show(const std::string& text) {
    if (text.empty()) return;
    outcome_.output += text;
    if (hooks_.output) hooks_.output(text);
  }
  void DrainLog();
  void StepOverBreak(uint32_t pc);

  Target& target_;
  const FirmwareRun& run_;
  const RunHooks& hooks_;
  std::map<std::string, uint32_t> symbols_;
  std::map<uint32_t, std::string> breaks_;  // flash byte address: its symbol
  RunOutcome outcome_;
};

// The program's pages as gdb's load brings them: whole pages erased, the rest of the
// flash and the EEPROM kept, the pages read back.
void Runner::Load(const MemoryImage& image) {
  FlashLoader loader(target_);
  const uint32_t page = target_.Part().flashPageSize;
  std::string problem;
  for (const ImageSegment& segment : image.Segments()) {
    const uint64_t first = segment.address / page * page;
    const uint64_t end = (segment.address + segment.bytes.size() + page - 1) / page * page;
    problem = loader.Erase(first, end - first);
    if (problem.empty()) problem = loader.Write(segment.address, segment.bytes);
    if (!problem.empty()) break;
  }
  if (problem.empty()) problem = loader.Done();
  if (!problem.empty()) throw std::runtime_error("loading the program failed: " + problem);
  if (hooks_.say) hooks_.say("programmed " + std::to_string(image.ByteCount()) + " bytes of flash, verified");
}

void Runner::Break(uint32_t address, const std::string& name) {
  if (breaks_.contains(address)) return;
  if (target_.InsertBreak(BreakKind::Software, address) != 0) Fail("cannot set a breakpoint at " + name);
  breaks_[address] = name;
}

// The bytes the program has put in mkii_run_log since the last stop; the buffer emptied.
void Runner::DrainLog() {
  const auto found = symbols_.find(kLogSymbol);
  if (found == symbols_.end() || found->second < kDataBase) return;
  std::array<uint8_t, 2> header{};  // length, size
  if (target_.ReadMemory(found->second, header) != 0) Fail("cannot read " + std::string(kLogSymbol));
  const uint8_t length = std::min(header[0], header[1]);
  if (length == 0) return;
  std::vector<uint8_t> text(length);
  if (target_.ReadMemory(found->second + 2, text) != 0) Fail("cannot read " + std::string(kLogSymbol));
  const uint8_t empty = 0;
  if (target_.WriteMemory(found->second, std::span(&empty, 1)) != 0) Fail("cannot empty " + std::string(kLogSymbol));
  Show(std::string(text.begin(), text.end()));
}

// As gdb goes on from a breakpoint: removed, one step, set again.
void Runner::StepOverBreak(uint32_t pc) {
  if (target_.RemoveBreak(BreakKind::Software, pc) != 0 || target_.Step() != 0 ||
      target_.InsertBreak(BreakKind::Software, pc) != 0) {
    Fail("cannot go on from the breakpoint at " + breaks_[pc]);
  }
}

RunOutcome Runner::Run(SerialCapture* serial) {
  outcome_.part = target_.Part().name;
  std::vector<std::string> ends = {"exit", "_exit"};
  ends.insert(ends.end(), run_.until.begin(), run_.until.end());
  for (const std::string& name : ends) {
    if (const auto found = symbols_.find(name); found != symbols_.end()) Break(found->second, name);
  }
  if (const auto flush = symbols_.find(kFlushSymbol); flush != symbols_.end()) Break(flush->second, kFlushSymbol);
  if (target_.Reset() != 0) Fail("cannot reset the target");
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + run_.timeout;
  while (true) {
    target_.ReleaseParkedBreaks();
    std::optional<RunEnd> cut;
    {
      RunningTarget running(target_.Agent());
      while (!running.Done()) {
        std::this_thread::sleep_for(kPollStep);
        MkiiPumpMessages();
        if (serial) Show(serial->TakeNew());
        if (hooks_.interrupted && hooks_.interrupted()) {
          cut = RunEnd::Interrupted;
        } else if (Clock::now() >= deadline) {
          cut = RunEnd::Timeout;
        }
        if (cut) break;
      }
      running.Stop();
      if (running.Status() != 0 && !cut) Fail("the run failed (status " + std::to_string(running.Status()) + ")");
    }
    if (serial) Show(serial->TakeNew());
    if (target_.ReadProgramCounter(outcome_.pc) != 0) Fail("cannot read the program counter");
    DrainLog();
    const auto at = breaks_.find(outcome_.pc);
    if (at != breaks_.end()) outcome_.stopped = at->second;
    if (cut) {
      outcome_.end = *cut;
      break;
    }
    if (at != breaks_.end() && at->second == kFlushSymbol) {
      StepOverBreak(outcome_.pc);
      continue;
    }
    if (at == breaks_.end()) {
      outcome_.end = RunEnd::Stopped;
    } else if (at->second == "exit" || at->second == "_exit") {
      uint32_t low = 0;
      uint32_t high = 0;
      if (target_.ReadRegister(24, low) != 0 || target_.ReadRegister(25, high) != 0) Fail("cannot read r25:r24");
      outcome_.end = RunEnd::Exit;
      outcome_.exitCode = static_cast<int16_t>(static_cast<uint16_t>(high << 8 | low));
    } else {
      outcome_.end = RunEnd::Until;
    }
    break;
  }
  outcome_.ran = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  target_.RemoveAllBreaks();
  return outcome_;
}

}  // namespace

RunOutcome RunFirmware(const ServerOptions& options, const FirmwareRun& run, const RunHooks& hooks) {
  if (!IsElfFile(run.elf)) {
    throw UsageError(run.elf +
                     ": mkii run takes an ELF file: exit, the --until symbols and the run log are found "
                     "by their symbols");
  }
  const MemoryImage image = LoadImage(run.elf, ImageMemory::Flash);
  std::map<std::string, uint32_t> symbols = LoadElfSymbols(run.elf);
  for (const std::string& name : run.until) {
    if (!symbols.contains(name)) throw UsageError(run.elf + " has no symbol " + name + " for --until");
  }
  std::optional<SerialCapture> serial;
  if (options.simulated) serial.emplace();
  bool quiet = false;
  const ReportSink sink = [&](std::string_view line) {
    if (!quiet) std::fputs(std::string(line).c_str(), stderr);
  };
  const bool debugWire = ServesOverDebugWire(options);
  std::optional<AgentHost> host;
  debugWire ? host.emplace(sink) : host.emplace(options.agentPath, sink);
  const DebugAgentTable& agent = host->Agent();
  // A wait for the power cycle debugWIRE needs ends with the run's time too.
  const Clock::time_point giveUp = Clock::now() + run.timeout;
  const StopWait stopped = [&hooks, giveUp](int milliseconds) {
    for (int waited = 0; waited < milliseconds; waited += 50) {
      if ((hooks.interrupted && hooks.interrupted()) || Clock::now() >= giveUp) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  const std::unique_ptr<Target> target = ConnectToTarget(agent, options, stopped, quiet);
  const auto end = [&] {
    target->Heal();
    debugWire ? LeaveDebugWireAtEnd(*target, options) : RestoreOnChipDebugging(*target, options);
    agent.Disconnect();
  };
  try {
    if (const auto mismatch = ImagePartMismatch(image, target->Part()); mismatch && !options.force) {
      throw UsageError(*mismatch + " (--force runs it all the same)");
    }
    Runner runner(*target, run, hooks, std::move(symbols));
    runner.Load(image);
    RunOutcome outcome = runner.Run(serial ? &*serial : nullptr);
    outcome.debugWire = debugWire;
    end();
    return outcome;
  } catch (...) {
    end();
    throw;
  }
}

}  // namespace mkii::gdb
