// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/emulator/simulated_emulator.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "devices/jtag_clock.h"
#include "link/frame.h"
#include "platform/short_wait.h"
#include "sim/chip/recorded_changes.h"
#include "sim/emulator/bench.h"
#include "sim/emulator/fault_rule_set.h"
#include "sim/emulator/page_write.h"
#include "sim/emulator/protocol_engine.h"
#include "sim/emulator/saved_state.h"

namespace mkii::sim {
namespace {

// Enough for any test; a long benchmark keeps only the most recent commands.
constexpr size_t kCommandLogLimit = 100000;

std::unique_ptr<TargetModel> MakeTarget(TargetKind kind, const DeviceProfile& profile) {
  if (kind == TargetKind::Automatic) {
    if (auto core = CreateCoreTargetModel(profile)) return core;
  }
  return CreateMemoryTargetModel(profile);
}

uint8_t BreakCauseOf(StopCause cause) {
  switch (cause) {
    case StopCause::Breakpoint:
    case StopCause::BreakInstruction:
      return kBreakCauseProgram;
    case StopCause::Watchpoint:
      return kBreakCauseData;
    default:
      return kBreakCauseUnspecified;
  }
}

}  // namespace

class SimulatedEmulator::Impl {
 public:
  explicit Impl(EmulatorOptions options)
      : options_(std::move(options)),
        profile_(options_.profile != nullptr ? *options_.profile : DefaultDeviceProfile()),
        serialBytes_(ParseSerialNumber(options_.serialNumber)),
        changes_(std::make_shared<ChangeRecorder>(profile_)),
        target_(RecordingChanges(MakeTarget(options_.target, profile_), changes_)),
        engine_(*target_, serialBytes_),
        state_(options_.statePath, profile_, changes_) {
    engine_.SetRealisticTiming(options_.realisticTiming);
    engine_.SetBoardClocks(options_.boardClocks.value_or(0));
    if (options_.boardClockHz) engine_.SetBoardClockHz(*options_.boardClockHz);
    state_.Load(*target_, engine_, options_.boardClocks);
    // The core stops by itself on its own thread: wake whoever waits for a frame.
    target_->SetStopListener([this] { WakeReaders(); });
    engine_.ApplyFuses();
    for (FaultRule& rule : options_.faultRules) AddFaultRule(std::move(rule));
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex_);
      engine_.EmulatorGone();
      SaveLocked();
    }
    target_.reset();  // its thread ends before the lock it wakes through goes
  }

  const DeviceProfile& profile() const { return profile_; }
  const std::string& serial() const { return options_.serialNumber; }
  const std::array<uint8_t, 6>& serialBytes() const { return serialBytes_; }
  const std::filesystem::path& statePath() const { return state_.Path(); }
  const std::string& stateProblem() const { return state_.Problem(); }
  const std::string& stateLoadProblem() const { return state_.LoadProblem(); }

  // A fault rule may unplug the emulator (outcome.unplug): the caller pulls the plug, without this lock.
  WriteOutcome HostWrite(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (!plugged_) return {};
    if (auto status = rules_.TakeWriteFailure(CommandCodeOf(bytes))) return {.failed = true, .status = *status};
    const auto frame = CheckHostFrame(bytes, counters_);
    if (!frame) return {};
    ++counters_.decoded;
    Log(frame->sequence, frame->body);
    const auto now = Clock::now();
    AdvanceLocked(now);
    const WriteOutcome outcome = Answer(frame->sequence, frame->body, now);
    SaveLocked();  // written through, as the chip keeps it
    Changed();
    return outcome;
  }

  ReadOutcome HostRead(std::span<uint8_t> buffer, std::chrono::milliseconds timeout, uint64_t generation,
                       const ManualResetEvent* interrupt) {
    // Outside the lock: the event's Set calls the wake with its watches held.
    std::optional<ManualResetEvent::Watch> watch;
    if (interrupt != nullptr) watch.emplace(*interrupt, [this] { WakeReaders(); });
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + timeout;
    const auto gone = [&] { return !plugged_ || (generation != 0 && generation != generation_); };
    const auto interrupted = [&] { return interrupt != nullptr && interrupt->IsSet(); };
    if (rules_.TakeReadTimeout()) {
      changed_.wait_until(lock, deadline, [&] { return gone() || interrupted(); });
      return {gone() ? ReadOutcome::Result::Unplugged : ReadOutcome::Result::Timeout, 0};
    }
    bool watched = false;
    for (;;) {
      if (gone()) return {ReadOutcome::Result::Unplugged, 0};
      if (interrupted()) return {ReadOutcome::Result::Timeout, 0};
      const auto now = Clock::now();
      AdvanceLocked(now);
      if (queue_.HasFrameDue(now)) {
        SaveLocked();  // a page write that ended meanwhile is on disk before its reply
        return queue_.Deliver(buffer, counters_);
      }
      if (now >= deadline) return {ReadOutcome::Result::Timeout, 0};
      if (!std::exchange(watched, true)) {
        WatchForChange(lock, std::min(NextWake(deadline), now + kShortWait));
        continue;
      }
      changed_.wait_until(lock, NextWake(deadline));
    }
  }

  // From another thread (the core's, the interrupt's setter): the reader it wakes finds the
  // lock free instead of waking only to wait for it.
  void WakeReaders() {
    {
      std::lock_guard lock(mutex_);
      changeCount_.fetch_add(1, std::memory_order_release);
    }
    changed_.notify_all();
  }

  // Every change a reader waits for, with the lock held.
  void Changed() {
    changeCount_.fetch_add(1, std::memory_order_release);
    changed_.notify_all();
  }

  // A break event usually follows within microseconds (a breakpoint a few hundred cycles
  // on): the reader watches for a change, without the lock, before it sleeps.
  void WatchForChange(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
    const uint64_t seen = changeCount_.load(std::memory_order_acquire);
    lock.unlock();
    WatchUntil([&] { return changeCount_.load(std::memory_order_acquire) != seen; }, until);
    lock.lock();
  }

  // --- Control -------------------------------------------------------------------------

  void AddFaultRule(FaultRule rule) {
    std::lock_guard lock(mutex_);
    rules_.Add(std::move(rule));
  }
  void ClearFaultRules() {
    std::lock_guard lock(mutex_);
    rules_.Clear();
  }
  size_t PendingFaultRules() const {
    std::lock_guard lock(mutex_);
    return rules_.Pending();
  }
  std::vector<LoggedCommand> CommandLog() const {
    std::lock_guard lock(mutex_);
    return {log_.begin(), log_.end()};
  }
  void ClearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }
  FrameCounters Counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
  }

  void PrepareSession() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    engine_.Handle(std::vector<uint8_t>{kCmndSetParameter, kParEmulatorMode, kModeJtag}, now);
    engine_.Handle(std::vector<uint8_t>{kCmndSetParameter, kParJtagClock, DebugJtagClockSetting(engine_.TargetClock())},
                   now);
    std::vector<uint8_t> descriptor = {kCmndSetDeviceDescriptor};
    const auto block = BuildDeviceDescriptorBlock(profile_);
    descriptor.insert(descriptor.end(), block.begin(), block.end());
    engine_.Handle(descriptor, now);
  }

  bool FactoryReset() {
    std::lock_guard lock(mutex_);
    target_->FactoryReset();
    engine_.AfterFactoryReset();
    state_.AllowReplacing();  // asked for: even a file that was left alone is replaced
    return SaveLocked();
  }

  bool CycleTargetPower() {
    std::lock_guard lock(mutex_);
    engine_.PowerCycle();
    return SaveLocked();
  }

  TargetModel& Target() {
    std::lock_guard lock(mutex_);
    AdvanceLocked(Clock::now());
    return *target_;
  }

  void SendBreakEvent(uint32_t pc, uint8_t cause) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    AdvanceLocked(now);
    queue_.Enqueue(now, EncodeFrame(kEventSequence, engine_.StopByItself(pc, cause)));
    Changed();
  }
  void QueueRawFrame(std::vector<uint8_t> frame) {
    std::lock_guard lock(mutex_);
    queue_.Enqueue(Clock::now(), std::move(frame));
    Changed();
  }
  size_t QueuedFrames() const {
    std::lock_guard lock(mutex_);
    return queue_.Size();
  }
  void DiscardQueuedFrames() {
    std::lock_guard lock(mutex_);
    queue_.Clear();
  }

  template <typename Query>
  auto Observe(Query query) {
    std::lock_guard lock(mutex_);
    AdvanceLocked(Clock::now());
    return query(engine_);
  }

  bool SaveState() {
    std::lock_guard lock(mutex_);
    return SaveLocked();
  }

  bool IsPlugged() const {
    std::lock_guard lock(mutex_);
    return plugged_;
  }
  uint64_t PlugGeneration() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  void SetPlugged(bool plugged) {
    std::lock_guard lock(mutex_);
    if (plugged == plugged_) return;
    plugged_ = plugged;
    queue_.Clear();
    rules_.DisarmReadTimeouts();
    busyUntil_ = {};
    if (plugged) {
      ++generation_;
      engine_.Boot();
    } else {
      pageWrite_.Resolve(Clock::now(), *target_, engine_, true);
      engine_.EmulatorGone();
      SaveLocked();  // losing power ends every session
    }
    Changed();
  }

 private:
  static std::optional<uint8_t> CommandCodeOf(std::span<const uint8_t> bytes) {
    const auto frame = DecodeFrame(bytes);
    return frame && !frame->body.empty() ? std::optional<uint8_t>(frame->body[0]) : std::nullopt;
  }

  void Log(uint16_t sequence, std::span<const uint8_t> body) {
    if (log_.size() == kCommandLogLimit) log_.pop_front();
    log_.push_back({sequence, {body.begin(), body.end()}});
  }

  // Unplug (and maybe replug) when the command unplugs the emulator instead.
  WriteOutcome Answer(uint16_t sequence, std::span<const uint8_t> body, Clock::time_point now) {
    FaultPlan plan = rules_.Plan(sequence, body[0], [this] {
      return engine_.BreakEventBody(target_->ProgramCounter(), kBreakCauseUnspecified);
    });
    if (plan.powerCycle) {
      pageWrite_.Resolve(now, *target_, engine_, true);  // the supply goes before the write ends
      engine_.PowerCycle();
    }
    if (plan.unplug) return {.unplug = true, .replug = plan.replug};
    EngineOutput output;
    if (plan.replyBody) {
      output.reply = *plan.replyBody;  // refused before it was carried out
    } else {
      pageWrite_.Resolve(now, *target_, engine_);
      const auto write = PageWriteRange(body, *target_);
      auto before = write ? target_->Read(write->memory, write->address, write->length) : std::vector<uint8_t>{};
      output = engine_.Handle(body, now);
      if (write && output.busy.count() > 0) {
        const auto start = std::max(now, busyUntil_);
        pageWrite_.Start(*write, std::move(before), start, start + output.busy);
      }
      if (plan.dropEvent && body[0] == kCmndRunToAddress) {
        if (target_->ExecutesCode()) {
          dropNextSelfStopEvent_ = true;
        } else {
          engine_.DropArrivalEvent();
        }
      }
    }
    if (plan.dropEvent) output.event.reset();
    const auto readyAt = std::max(now, busyUntil_) + output.busy + plan.delay;
    busyUntil_ = readyAt;
    for (auto& frame : plan.framesFirst) queue_.Enqueue(readyAt, std::move(frame));
    if (!plan.dropReply) queue_.Enqueue(readyAt, EncodeFrame(sequence, output.reply));
    if (output.event) queue_.Enqueue(readyAt, EncodeFrame(kEventSequence, *output.event));
    if (output.sessionEnded) SaveLocked();
    return {};
  }

  void AdvanceLocked(Clock::time_point now) {
    pageWrite_.Resolve(now, *target_, engine_);
    if (auto stop = target_->TakeSelfStop()) {
      auto event = engine_.StopByItself(stop->pc, BreakCauseOf(stop->cause));
      if (!std::exchange(dropNextSelfStopEvent_, false))
        queue_.Enqueue(now, EncodeFrame(kEventSequence, std::move(event)));
    }
    if (auto event = engine_.Arrive(now)) queue_.Enqueue(now, EncodeFrame(kEventSequence, *event));
  }

  Clock::time_point NextWake(Clock::time_point deadline) const {
    auto wake = deadline;
    if (auto due = queue_.NextDue()) wake = std::min(wake, *due);
    if (auto arrival = engine_.NextArrival()) wake = std::min(wake, *arrival);
    return wake;
  }

  bool SaveLocked() { return state_.Save(*target_, engine_); }

  EmulatorOptions options_;
  const DeviceProfile& profile_;
  std::array<uint8_t, 6> serialBytes_;
  std::shared_ptr<ChangeRecorder> changes_;
  std::unique_ptr<TargetModel> target_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<uint64_t> changeCount_{0};  // counts Changed(), for a reader that watches without the lock
  ProtocolEngine engine_;
  SavedState state_;
  BulkInQueue queue_;
  FaultRuleSet rules_;
  std::deque<LoggedCommand> log_;
  FrameCounters counters_;
  Clock::time_point busyUntil_{};
  bool plugged_ = true;
  uint64_t generation_ = 1;
  bool dropNextSelfStopEvent_ = false;
  PageWriteInProgress pageWrite_;
};

// --- Forwarders ---------------------------------------------------------------------------

SimulatedEmulator::SimulatedEmulator(EmulatorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
SimulatedEmulator::~SimulatedEmulator() = default;

const DeviceProfile& SimulatedEmulator::Profile() const { return impl_->profile(); }
const std::string& SimulatedEmulator::SerialNumber() const { return impl_->serial(); }
std::array<uint8_t, 6> SimulatedEmulator::SerialBytes() const { return impl_->serialBytes(); }

WriteOutcome SimulatedEmulator::HostWrite(std::span<const uint8_t> bytes) {
  const WriteOutcome outcome = impl_->HostWrite(bytes);
  if (outcome.unplug) Bench::Instance().Unplug(*this);
  if (outcome.replug) Bench::Instance().Replug(*this);
  return outcome;
}
ReadOutcome SimulatedEmulator::HostRead(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                                        uint64_t generation, const ManualResetEvent* interrupt) {
  return impl_->HostRead(buffer, timeout, generation, interrupt);
}

void SimulatedEmulator::AddFaultRule(FaultRule rule) { impl_->AddFaultRule(std::move(rule)); }
void SimulatedEmulator::ClearFaultRules() { impl_->ClearFaultRules(); }
size_t SimulatedEmulator::PendingFaultRules() const { return impl_->PendingFaultRules(); }
std::vector<LoggedCommand> SimulatedEmulator::CommandLog() const { return impl_->CommandLog(); }
void SimulatedEmulator::ClearLog() { impl_->ClearLog(); }
FrameCounters SimulatedEmulator::Counters() const { return impl_->Counters(); }
void SimulatedEmulator::PrepareSession() { impl_->PrepareSession(); }
bool SimulatedEmulator::FactoryReset() { return impl_->FactoryReset(); }
bool SimulatedEmulator::CycleTargetPower() { return impl_->CycleTargetPower(); }
bool SimulatedEmulator::LockedOut() const {
  return impl_->Observe([](ProtocolEngine& engine) { return engine.LockedOut(); });
}
TargetModel& SimulatedEmulator::Target() { return impl_->Target(); }

void SimulatedEmulator::SendBreakEvent(uint32_t pc, uint8_t cause) { impl_->SendBreakEvent(pc, cause); }
void SimulatedEmulator::QueueRawFrame(std::vector<uint8_t> frame) { impl_->QueueRawFrame(std::move(frame)); }
size_t SimulatedEmulator::QueuedFrames() const { return impl_->QueuedFrames(); }
void SimulatedEmulator::DiscardQueuedFrames() { impl_->DiscardQueuedFrames(); }

void SimulatedEmulator::SetRealisticTiming(bool on) {
  impl_->Observe([on](ProtocolEngine& engine) {
    engine.SetRealisticTiming(on);
    return 0;
  });
}
void SimulatedEmulator::SetRunToDelay(std::chrono::milliseconds delay) {
  impl_->Observe([delay](ProtocolEngine& engine) {
    engine.SetRunToDelay(delay);
    return 0;
  });
}

bool SimulatedEmulator::InProgrammingMode() const {
  return impl_->Observe([](ProtocolEngine& engine) { return engine.InProgrammingMode(); });
}
uint8_t SimulatedEmulator::McuState() const {
  return impl_->Observe([](ProtocolEngine& engine) { return engine.McuState(); });
}
uint8_t SimulatedEmulator::EmulatorMode() const {
  return impl_->Observe([](ProtocolEngine& engine) { return engine.EmulatorMode(); });
}
std::optional<std::vector<uint8_t>> SimulatedEmulator::Parameter(uint8_t id) const {
  return impl_->Observe([id](ProtocolEngine& engine) { return engine.ParameterValue(id); });
}
std::optional<std::array<uint8_t, kDeviceDescriptorBlockSize>> SimulatedEmulator::DeviceDescriptor() const {
  return impl_->Observe([](ProtocolEngine& engine) { return engine.Descriptor(); });
}
std::vector<Breakpoint> SimulatedEmulator::Breakpoints() const {
  return impl_->Observe([](ProtocolEngine& engine) { return engine.Breakpoints(); });
}
bool SimulatedEmulator::SignedOn() const {
  return impl_->Observe([](ProtocolEngine& engine) { return engine.SignedOn(); });
}
std::map<uint32_t, uint32_t> SimulatedEmulator::FlashPageRewrites() const {
  return impl_->Observe([](ProtocolEngine& engine) { return engine.FlashPageRewrites(); });
}

bool SimulatedEmulator::SaveState() { return impl_->SaveState(); }
const std::filesystem::path& SimulatedEmulator::StatePath() const { return impl_->statePath(); }
const std::string& SimulatedEmulator::StateProblem() const { return impl_->stateProblem(); }
const std::string& SimulatedEmulator::StateLoadProblem() const { return impl_->stateLoadProblem(); }

bool SimulatedEmulator::IsPlugged() const { return impl_->IsPlugged(); }
void SimulatedEmulator::SetPlugged(bool plugged) { impl_->SetPlugged(plugged); }
uint64_t SimulatedEmulator::PlugGeneration() const { return impl_->PlugGeneration(); }

}  // namespace mkii::sim
