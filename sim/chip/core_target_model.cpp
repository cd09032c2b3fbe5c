// SPDX-License-Identifier: GPL-3.0-or-later
// The target model on simavr's CPU core: flash, EEPROM and data space are the core's own, so
// the emulator's memory commands and the program see the same bytes. Go runs the core on a
// thread of its own in batches of instructions; a stop request sets a flag that the batch
// checks before every instruction. A run checks a flash word for breakpoints, BREAK and data
// breakpoints the first time it executes it; a word where none of them can matter is marked
// quiet and runs on simavr's core alone from then on, until the flash changes. Everything
// else (fuses, lock, signature, calibration, supply, JTAG ID) lives in a memory-only model
// beside the core.
//
// simavr's pitfalls are absorbed here: no host sleeping (the core's own run and sleep
// callbacks are never used), no code loading beyond the flash, no per-address I/O hooks,
// SREG assembled from its bits, the EEPROM reached through the pointer its ioctl hands out
// (whatever the ioctl returns), and its log kept off stdout.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/environment.h"
#include "platform/short_wait.h"
#include "sim/chip/data_accesses.h"
#include "sim/chip/serial_port.h"
#include "sim/chip/target_model.h"

extern "C" {
#include <avr_eeprom.h>
#include <sim_avr.h>
#include <sim_core.h>
#include <sim_time.h>
}

namespace mkii::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kBreakOpcode = 0x9598;
constexpr uint16_t kSpmOpcode = 0x95E8, kSpmPostIncrementOpcode = 0x95F8;
constexpr uint32_t kFactoryClockHz = 1000000;  // every supported part ships on its 1 MHz RC clock
constexpr uint32_t kBatchUnits = 20000;        // about a millisecond of simulated work, or less
constexpr uint32_t kPacedBatchUnits = 500;
constexpr int kStepUnitLimit = 1000000;  // a step into SLEEP gives up after this many idle units
constexpr char kPaceVariable[] = "MKII_SIM_PACE";
constexpr char kLogVariable[] = "MKII_SIM_LOG";

bool SwitchedOn(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// simavr writes its messages through one process-wide logger; ours keeps them off stdout and
// shows warnings and errors on stderr only when asked.
void Logger(avr_t*, const int level, const char* format, va_list arguments) {
  static const bool wanted = SwitchedOn(kLogVariable);
  if (!wanted || level > LOG_WARNING) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  std::string line;
  for (const char* c = text; *c; ++c) {
    if (*c == '\x1b') {  // colour codes
      while (*c && *c != 'm') ++c;
      if (!*c) break;
    } else if (*c != '\n') {
      line += *c;
    }
  }
  std::fprintf(stderr, "%s: simavr: %s\n", MessagePrefix("mkii-sim").c_str(), line.c_str());
}

void NoHostSleep(avr_t*, avr_cycle_count_t) {}
void NoOwnRun(avr_t*) {}

std::string CoreName(const DeviceProfile& profile) {
  std::string name(profile.name);
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// Cores Debian 12's simavr has but cannot make: its ATmega16M1/32M1/64M1 core crashes in
// avr_init (the LIN UART's I/O registration). Those parts run memory-only.
constexpr std::string_view kCrashingCores[] = {"atmega16m1", "atmega32m1", "atmega64m1"};

// Cores are made once per part and kept for the process: simavr cannot free all of a core
// (avr_terminate leaves its IRQs behind), so a finished model hands its core back for the
// next one instead.
class CorePool {
 public:
  static CorePool& Instance() {
    static CorePool* const pool = new CorePool();
    return *pool;
  }

  avr_t* Take(const DeviceProfile& profile) {
    std::lock_guard lock(mutex_);
    auto& spare = spares_[CoreName(profile)];
    if (spare.empty()) return Make(profile);
    if (!Fits(spare.back(), profile)) return nullptr;
    avr_t* avr = spare.back();
    spare.pop_back();
    return avr;
  }

  void Give(const DeviceProfile& profile, avr_t* avr) {
    std::lock_guard lock(mutex_);
    spares_[CoreName(profile)].push_back(avr);
  }

  bool Has(const DeviceProfile& profile) {
    avr_t* avr = Take(profile);
    if (avr == nullptr) return false;
    Give(profile, avr);
    return true;
  }

 private:
  CorePool() { avr_global_logger_set(Logger); }

  static bool Fits(const avr_t* avr, const DeviceProfile& profile) {
    return avr->flashend + 1 == profile.flashSize && avr->e2end + 1 == profile.eepromSize &&
           avr->ramend + 1u == profile.DataSpaceSize();
  }

  // A core whose memories match the profile, or nullptr (a core that does not fit stays a
  // spare, for the part it is).
  avr_t* Make(const DeviceProfile& profile) {
    if (std::ranges::find(kCrashingCores, CoreName(profile)) != std::end(kCrashingCores)) return nullptr;
    avr_t* avr = avr_make_mcu_by_name(CoreName(profile).c_str());
    if (avr == nullptr) return nullptr;
    avr_init(avr);
    avr->run = NoOwnRun;
    avr->sleep = NoHostSleep;
    avr->frequency = kFactoryClockHz;
    if (Fits(avr, profile)) return avr;
    spares_[CoreName(profile)].push_back(avr);
    return nullptr;
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<avr_t*>> spares_;
};

uint8_t* EepromOf(avr_t* avr) {
  avr_eeprom_desc_t desc{nullptr, 0, avr->e2end + 1};
  avr_ioctl(avr, AVR_IOCTL_EEPROM_GET, &desc);  // returns -1 even when it worked
  return desc.ee;
}

void CheckRange(uint32_t size, uint32_t address, size_t length) {
  if (address > size || length > size - address) {
    throw std::out_of_range("target memory range " + std::to_string(address) + "+" + std::to_string(length) +
                            " outside " + std::to_string(size) + " bytes");
  }
}

bool Matches(WatchMode mode, bool write) { return mode == WatchMode::Access || (mode == WatchMode::Write) == write; }

class CoreTargetModel final : public TargetModel {
 public:
  CoreTargetModel(const DeviceProfile& profile, avr_t* avr)
      : profile_(profile),
        memory_(CreateMemoryTargetModel(profile)),
        avr_(avr),
        eeprom_(EepromOf(avr)),
        flashBytes_(avr->flashend + 1),
        pace_(SwitchedOn(kPaceVariable)),
        serial_(AttachSerialPort(avr)) {
    if (eeprom_ == nullptr) throw std::runtime_error("simavr gave no EEPROM for " + std::string(profile.name));
    FactoryResetLocked();
  }

  ~CoreTargetModel() override {
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
      interrupt_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    serial_.reset();  // before the core goes back to the pool
    CorePool::Instance().Give(profile_, avr_);
  }

  const DeviceProfile& Profile() const override { return profile_; }

  uint32_t Size(TargetMemory memory) const override {
    switch (memory) {
      case TargetMemory::Flash:
        return flashBytes_;
      case TargetMemory::Eeprom:
        return avr_->e2end + 1;
      case TargetMemory::Data:
        return avr_->ramend + 1u;
      default:
        return memory_->Size(memory);
    }
  }

  std::vector<uint8_t> Read(TargetMemory memory, uint32_t address, uint32_t length) const override {
    if (!IsCoreMemory(memory)) return memory_->Read(memory, address, length);
    CheckRange(Size(memory), address, length);
    return Parked([&] {
      const uint8_t* bytes = Bytes(memory);
      std::vector<uint8_t> out(bytes + address, bytes + address + length);
      if (memory == TargetMemory::Data) {
        for (uint32_t i = 0; i < length; ++i) out[i] = ReadData(address + i);
      }
      return out;
    });
  }

  void Write(TargetMemory memory, uint32_t address, std::span<const uint8_t> data) override {
    if (!IsCoreMemory(memory)) return memory_->Write(memory, address, data);
    CheckRange(Size(memory), address, data.size());
    Parked([&] {
      if (memory == TargetMemory::Data) {
        for (size_t i = 0; i < data.size(); ++i) WriteData(static_cast<uint32_t>(address + i), data[i]);
      } else {
        std::ranges::copy(data, Bytes(memory) + address);
        KeepShadow(memory, address, data);
        if (memory == TargetMemory::Flash) ForgetQuietWords();
      }
      return 0;
    });
  }

  void Fill(TargetMemory memory, uint8_t value) override {
    if (!IsCoreMemory(memory)) return memory_->Fill(memory, value);
    Parked([&] {
      std::memset(Bytes(memory), value, Size(memory));
      if (memory == TargetMemory::Data) SetSreg(value);
      if (memory == TargetMemory::Flash) ForgetQuietWords();
      KeepShadow(memory);
      return 0;
    });
  }

  uint32_t ProgramCounter() const override {
    return Parked([&] { return avr_->pc / 2; });
  }
  void SetProgramCounter(uint32_t wordAddress) override {
    Parked([&] {
      avr_->pc = wordAddress * 2;
      return 0;
    });
  }

  RunState GetRunState() const override {
    std::lock_guard lock(mutex_);
    return running_ ? RunState::Running : RunState::Stopped;
  }

  void Run(const RunPlan& plan) override {
    std::unique_lock lock(mutex_);
    HaltLocked(lock);
    breakBits_.assign((flashBytes_ / 2 + 63) / 64, 0);
    const auto mark = [&](uint32_t word) {
      if (word < flashBytes_ / 2) breakBits_[word / 64] |= uint64_t{1} << (word % 64);
    };
    for (uint32_t word : plan.breakpoints) mark(word);
    if (plan.runTo) mark(*plan.runTo);
    quietBits_.assign(breakBits_.size(), 0);
    watches_ = plan.watches;
    if (!watches_.empty()) {  // made by the first run that needs them
      dataOpcodes_ = &DataAccessOpcodes();
      movingOpcodes_ = &MovingAccessOpcodes();
    }
    skipBreakOnce_ = true;
    selfStop_.reset();
    runStart_ = Clock::now();
    runStartCycle_ = avr_->cycle;
    running_ = true;
    interrupt_ = false;
    ++runs_;
    StartThreadLocked();
    wake_.notify_all();
  }

  void Stop() override {
    std::unique_lock lock(mutex_);
    HaltLocked(lock);
  }

  void Step() override {
    std::unique_lock lock(mutex_);
    HaltLocked(lock);
    for (int i = 0; i < kStepUnitLimit; ++i) {
      Unit unit;
      Execute(false, unit);
      if (unit != Unit::Idle) break;
    }
    NoteProgramWrites();
  }

  void Reset() override {
    std::unique_lock lock(mutex_);
    HaltLocked(lock);
    ResetCoreLocked();
  }

  bool ExecutesCode() const override { return true; }

  std::optional<SelfStop> TakeSelfStop() override {
    std::lock_guard lock(mutex_);
    return std::exchange(selfStop_, std::nullopt);
  }

  void SetStopListener(std::function<void()> listener) override {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }

  void SetTimersRunning(bool running) override {
    std::lock_guard lock(mutex_);
    timersRunning_ = running;
    timersSince_ = Clock::now();
    if (running) StartThreadLocked();
    wake_.notify_all();
  }

  bool TakeProgramWrites() override {
    std::lock_guard lock(mutex_);
    return std::exchange(programWrites_, false);
  }

  uint64_t Cycles() const override {
    return Parked([&] { return static_cast<uint64_t>(avr_->cycle); });
  }

  uint16_t TargetVoltageMv() const override { return memory_->TargetVoltageMv(); }
  void SetTargetVoltageMv(uint16_t millivolts) override { memory_->SetTargetVoltageMv(millivolts); }
  uint32_t JtagId() const override { return memory_->JtagId(); }
  void SetJtagId(uint32_t id) override { memory_->SetJtagId(id); }

  void FactoryReset() override {
    std::unique_lock lock(mutex_);
    HaltLocked(lock);
    FactoryResetLocked();
  }

 private:
  enum class Unit { Instruction, InterruptEntry, Idle };

  static bool IsCoreMemory(TargetMemory memory) {
    return memory == TargetMemory::Flash || memory == TargetMemory::Eeprom || memory == TargetMemory::Data;
  }

  uint8_t* Bytes(TargetMemory memory) const {
    switch (memory) {
      case TargetMemory::Flash:
        return avr_->flash;
      case TargetMemory::Eeprom:
        return eeprom_;
      default:
        return avr_->data;
    }
  }

  // I/O registers answer through the core's own handlers, as they do to the program; SREG is
  // kept as separate bits.
  auto* IoHandlers(uint32_t address) const {
    const bool handled = address >= 32 && address <= avr_->ioend && address - 32 < MAX_IOs;
    return handled ? &avr_->io[address - 32] : nullptr;
  }

  uint8_t ReadData(uint32_t address) const {
    if (address == R_SREG) {
      uint8_t sreg = 0;
      for (int bit = 0; bit < 8; ++bit) sreg |= static_cast<uint8_t>((avr_->sreg[bit] ? 1 : 0) << bit);
      return sreg;
    }
    if (auto* io = IoHandlers(address); io && io->r.c)
      avr_->data[address] = io->r.c(avr_, static_cast<avr_io_addr_t>(address), io->r.param);
    return avr_->data[address];
  }

  void WriteData(uint32_t address, uint8_t value) {
    if (address == R_SREG) return SetSreg(value);
    if (auto* io = IoHandlers(address); io && io->w.c)
      return io->w.c(avr_, static_cast<avr_io_addr_t>(address), value, io->w.param);
    avr_->data[address] = value;
  }

  void SetSreg(uint8_t value) {
    for (uint8_t bit = 0; bit < 8; ++bit) avr_sreg_set(avr_, bit, (value >> bit) & 1);
  }

  // Runs f with the core not executing (a running core pauses and goes on afterwards).
  template <typename F>
  auto Parked(F f) const -> decltype(f()) {
    std::unique_lock lock(mutex_);
    ++pauses_;
    interrupt_ = true;
    WaitParked(lock);
    struct Resume {
      const CoreTargetModel& self;
      ~Resume() {
        if (--self.pauses_ == 0 && self.running_) {
          self.interrupt_ = false;
          self.wake_.notify_all();
        }
      }
    } resume{*this};
    return f();
  }

  // Stopped, and the core no longer executing.
  void HaltLocked(std::unique_lock<std::mutex>& lock) {
    const bool wasRunning = running_;
    running_ = false;
    interrupt_ = true;
    wake_.notify_all();
    WaitParked(lock);
    if (wasRunning) NoteProgramWrites();
  }

  // The core's thread checks interrupt_ before every instruction, so it parks within
  // microseconds: watched first, slept on only after.
  void WaitParked(std::unique_lock<std::mutex>& lock) const {
    if (executing_) {
      lock.unlock();
      WatchUntil([&] { return !executing_; }, Clock::now() + kShortWait);
      lock.lock();
    }
    parked_.wait(lock, [&] { return !executing_; });
  }

  void StartThreadLocked() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  }

  void ResetCoreLocked() {
    avr_reset(avr_);
    // A programmed BOOTRST starts the part in its boot loader section.
    const auto fuses = memory_->Read(TargetMemory::Fuses, 0, profile_.FuseCount());
    avr_->pc = 2 * ResetWordAddress(profile_, fuses);
    avr_->state = cpu_Running;  // our run state is running_; the core's only says awake or asleep
    serviceDue_ = false;
    timersSince_ = Clock::now();
  }

  void FactoryResetLocked() {
    std::memset(avr_->flash, 0xFF, flashBytes_);
    std::memset(eeprom_, 0xFF, avr_->e2end + 1);
    std::memset(avr_->data, 0, avr_->ramend + 1u);
    memory_->FactoryReset();  // first: the reset takes its start from the factory fuses
    ResetCoreLocked();
    shadowFlash_.assign(avr_->flash, avr_->flash + flashBytes_);
    shadowEeprom_.assign(eeprom_, eeprom_ + avr_->e2end + 1);
    selfStop_.reset();
    programWrites_ = false;
  }

  void KeepShadow(TargetMemory memory) {
    if (memory == TargetMemory::Flash) shadowFlash_.assign(avr_->flash, avr_->flash + flashBytes_);
    if (memory == TargetMemory::Eeprom) shadowEeprom_.assign(eeprom_, eeprom_ + avr_->e2end + 1);
  }

  // A host's write changes the shadow where it wrote, and nowhere else: a page write costs
  // the page, not the whole flash.
  void KeepShadow(TargetMemory memory, uint32_t address, std::span<const uint8_t> data) {
    if (memory == TargetMemory::Flash) std::ranges::copy(data, shadowFlash_.begin() + address);
    if (memory == TargetMemory::Eeprom) std::ranges::copy(data, shadowEeprom_.begin() + address);
  }

  void NoteProgramWrites() {
    const bool flash = !std::equal(shadowFlash_.begin(), shadowFlash_.end(), avr_->flash);
    const bool eeprom = !std::equal(shadowEeprom_.begin(), shadowEeprom_.end(), eeprom_);
    if (flash) KeepShadow(TargetMemory::Flash);
    if (eeprom) KeepShadow(TargetMemory::Eeprom);
    programWrites_ = programWrites_ || flash || eeprom;
  }

  // --- The core's thread -----------------------------------------------------------------

  void Loop() {
    std::unique_lock lock(mutex_);
    bool watched = false;
    while (!shutdown_) {
      if (running_ && pauses_ == 0) {
        RunOneBatch(lock);
        watched = false;
      } else if (!running_ && timersRunning_) {
        wake_.wait_for(lock, std::chrono::milliseconds(1));
        if (!running_ && timersRunning_) AdvanceStoppedTimers();
      } else if (!running_ && !std::exchange(watched, true)) {
        WatchForRun(lock);  // the next run often comes at once (gdb's next continue)
      } else {
        wake_.wait(lock);
      }
    }
  }

  void WatchForRun(std::unique_lock<std::mutex>& lock) {
    const uint64_t seen = runs_;
    lock.unlock();
    WatchUntil([&] { return runs_ != seen; }, Clock::now() + kShortWait);
    lock.lock();
  }

  void RunOneBatch(std::unique_lock<std::mutex>& lock) {
    executing_ = true;
    lock.unlock();
    std::optional<SelfStop> stop;
    if (RunUnits(pace_ ? kPacedBatchUnits : kBatchUnits)) stop = lastStop_;
    lock.lock();
    executing_ = false;
    parked_.notify_all();
    if (stop && running_) {
      running_ = false;
      selfStop_ = stop;
      NoteProgramWrites();
      timersSince_ = Clock::now();
      const auto listener = listener_;
      lock.unlock();
      if (listener) listener();
      lock.lock();
    } else if (pace_ && running_) {
      const auto simulated = std::chrono::nanoseconds(avr_cycles_to_nsec(avr_, avr_->cycle - runStartCycle_));
      wake_.wait_until(lock, runStart_ + simulated, [&] { return interrupt_.load() || shutdown_; });
    }
  }

  // Up to this many units of work, or until a stop request; true when the run stops by itself.
  // Quiet words run here, back to back, with the run's checks left out.
  bool RunUnits(uint32_t units) {
    for (uint32_t i = 0; i < units && !interrupt_.load(std::memory_order_relaxed); ++i) {
      if (AtQuietWord()) {
        serviceDue_ = false;  // no interrupt is waiting
        skipBreakOnce_ = false;
        if (RunInstruction(avr_, true, false)) return true;
        continue;
      }
      Unit unit;
      if (Execute(true, unit)) return true;
    }
    return false;
  }

  // Nothing but the instruction itself can happen next: no interrupt waiting to be taken, an
  // awake core, and a quiet word inside the flash.
  bool AtQuietWord() const {
    const avr_t* avr = avr_;
    const uint32_t pc = avr->pc;
    return !(serviceDue_ && avr->interrupt_state) && avr->state == cpu_Running && pc + 1 < flashBytes_ &&
           IsQuiet(pc / 2);
  }

  // While stopped, the timers count on at the part's clock.
  void AdvanceStoppedTimers() {
    const auto now = Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - timersSince_);
    timersSince_ = now;
    avr_->cycle += avr_usec_to_cycles(avr_, static_cast<uint32_t>(std::min<int64_t>(elapsed.count(), 100000)));
    avr_cycle_timer_process(avr_);
  }

  bool IsBreakpoint(uint32_t word) const { return (breakBits_[word / 64] >> (word % 64)) & 1; }
  bool IsQuiet(uint32_t word) const { return (quietBits_[word / 64] >> (word % 64)) & 1; }
  void MarkQuiet(uint32_t word) { quietBits_[word / 64] |= uint64_t{1} << (word % 64); }
  void ForgetQuietWords() { std::ranges::fill(quietBits_, 0); }

  // Whether a run can skip every check at this word: no breakpoint, no BREAK, no SPM (which
  // may rewrite the flash the marks were made from), and no data access that could meet a
  // data breakpoint wherever the registers point.
  bool CanBeQuiet(uint32_t word, uint16_t opcode, bool watchHit) const {
    if (IsBreakpoint(word) || opcode == kBreakOpcode || opcode == kSpmOpcode || opcode == kSpmPostIncrementOpcode) {
      return false;
    }
    return watches_.empty() || !(*dataOpcodes_)[opcode] || (!(*movingOpcodes_)[opcode] && !watchHit);
  }

  bool WatchHit(uint16_t address, bool write) const {
    for (const Watch& watch : watches_) {
      if (watch.address == address && Matches(watch.mode, write)) return true;
    }
    return false;
  }

  bool WatchHit(std::span<const DataAccess> accesses) const {
    for (const DataAccess& access : accesses) {
      if (WatchHit(access.address, access.write)) return true;
    }
    return false;
  }

  std::span<const uint8_t, 32> Registers() const { return std::span<const uint8_t, 32>(avr_->data, 32); }

  // One unit of work: an interrupt entry, one instruction, or a sleeping core's wait for the
  // next timer. checking: a run, which stops on breakpoints; else a step. True when the run
  // stops there (lastStop_ says where and why): a plain flag, as a returned optional cost a
  // store-forwarding stall on every instruction.
  bool Execute(bool checking, Unit& unit) {
    avr_t* avr = avr_;
    if (serviceDue_) {  // the interrupt check that follows every instruction
      serviceDue_ = false;
      if (avr->interrupt_state) {
        const uint16_t sp = _avr_sp_get(avr);
        avr_service_interrupts(avr);
        if (_avr_sp_get(avr) != sp) {
          unit = Unit::InterruptEntry;
          skipBreakOnce_ = false;  // the run has left its first instruction
          DataAccesses pushes;
          for (uint8_t i = 0; i < avr->address_size; ++i) pushes.Add(static_cast<uint16_t>(sp - i), true);
          if (checking && WatchHit(pushes.All())) return Stopped(avr->pc / 2, StopCause::Watchpoint);
          return false;
        }
      }
    }
    if (avr->state == cpu_Sleeping) {
      unit = Unit::Idle;
      avr->cycle += 1 + avr_cycle_timer_process(avr);
      serviceDue_ = true;
      return false;
    }
    unit = Unit::Instruction;
    if (avr->pc == flashBytes_) avr->pc = 0;  // the program counter wraps at the end of the flash
    const uint32_t pc = avr->pc;
    if (pc > flashBytes_ - 2) return Stopped(pc / 2, StopCause::OutsideDevice);
    if (checking && !std::exchange(skipBreakOnce_, false) && IsBreakpoint(pc / 2)) {
      return Stopped(pc / 2, StopCause::Breakpoint);
    }
    // One load for the little-endian word where the host is little-endian too.
    const auto word = [&](uint32_t at) {
      if constexpr (std::endian::native == std::endian::little) {
        uint16_t value = 0;
        std::memcpy(&value, avr->flash + at, sizeof value);
        return value;
      }
      return static_cast<uint16_t>(avr->flash[at] | (avr->flash[at + 1] << 8));
    };
    const uint16_t opcode = word(pc);
    if (opcode == kBreakOpcode) {  // simavr treats it as a no-op without its own debugger
      avr->pc = pc + 2;
      avr->cycle += 1;
      serviceDue_ = true;
      if (checking) return Stopped(avr->pc / 2, StopCause::BreakInstruction);
      return false;
    }
    bool watchHit = false;
    if (checking && !watches_.empty() && (*dataOpcodes_)[opcode]) {
      const uint16_t next = pc + 3 < flashBytes_ ? word(pc + 2) : 0;
      const auto sp = static_cast<uint16_t>(avr->data[R_SPL] | (avr->data[R_SPH] << 8));  // as _avr_sp_get, inline
      ForEachDataAccess(opcode, next, Registers(), sp, avr->address_size,
                        [&](uint16_t address, bool write) { watchHit = watchHit || WatchHit(address, write); });
    }
    if (checking && CanBeQuiet(pc / 2, opcode, watchHit)) MarkQuiet(pc / 2);
    const bool stop = RunInstruction(avr, checking, watchHit);
    if (opcode == kSpmOpcode || opcode == kSpmPostIncrementOpcode) ForgetQuietWords();
    return stop;
  }

  // The instruction at the program counter, on simavr's core, and the timers after it.
  bool RunInstruction(avr_t* avr, bool checking, bool watchHit) {
    const avr_flashaddr_t newPc = avr_run_one(avr);
    const avr_cycle_count_t untilTimer = avr_cycle_timer_process(avr);
    avr->pc = newPc;
    serviceDue_ = true;
    if (avr->state == cpu_Crashed) {  // a data access outside the part's memory
      avr->state = cpu_Running;
      return Stopped(newPc / 2, StopCause::OutsideDevice);
    }
    if (avr->state == cpu_Sleeping) {
      if (!avr->sreg[S_I]) {
        avr->state = cpu_Running;  // nothing could wake it: it stops after the SLEEP
        if (checking) return Stopped(newPc / 2, StopCause::SleepWithInterruptsOff);
        return false;
      }
      avr->cycle += 1 + untilTimer;
    }
    if (watchHit) return Stopped(newPc / 2, StopCause::Watchpoint);
    return false;
  }

  bool Stopped(uint32_t pc, StopCause cause) {
    lastStop_ = {pc, cause};
    return true;
  }

  const DeviceProfile& profile_;
  std::unique_ptr<TargetModel> memory_;
  avr_t* const avr_;
  uint8_t* const eeprom_;
  const uint32_t flashBytes_;
  const bool pace_;
  std::unique_ptr<SerialPort> serial_;

  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;    // to the core's thread
  mutable std::condition_variable parked_;  // from it: no longer executing
  mutable std::atomic<bool> interrupt_{false};
  mutable int pauses_ = 0;
  std::atomic<bool> executing_{false};  // written with mutex_ held, watched without it
  std::atomic<uint64_t> runs_{0};       // counts Run(), for the thread that watches for the next
  bool running_ = false;
  bool shutdown_ = false;
  bool timersRunning_ = false;
  Clock::time_point timersSince_ = Clock::now();
  std::optional<SelfStop> selfStop_;
  std::function<void()> listener_;
  bool programWrites_ = false;
  std::vector<uint8_t> shadowFlash_, shadowEeprom_;

  // Owned by whoever holds the core (the thread while executing_, else the lock holder).
  std::vector<uint64_t> breakBits_;
  std::vector<Watch> watches_;
  std::vector<uint64_t> quietBits_;               // the words this run executes unchecked
  const DataOpcodeSet* dataOpcodes_ = nullptr;    // set whenever watches_ is not empty
  const DataOpcodeSet* movingOpcodes_ = nullptr;  // likewise
  bool skipBreakOnce_ = false;
  bool serviceDue_ = false;
  SelfStop lastStop_;
  Clock::time_point runStart_;
  avr_cycle_count_t runStartCycle_ = 0;

  std::thread thread_;
};

}  // namespace

std::unique_ptr<TargetModel> CreateCoreTargetModel(const DeviceProfile& profile) {
  avr_t* avr = CorePool::Instance().Take(profile);
  if (avr == nullptr) return nullptr;
  return std::make_unique<CoreTargetModel>(profile, avr);
}

bool HasCpuCore(const DeviceProfile& profile) { return CorePool::Instance().Has(profile); }
bool BuildHasCpuCore() { return true; }

}  // namespace mkii::sim
