// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/simulated_emulator.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "link/frame.h"
#include "sim/bench.h"
#include "sim/protocol_engine.h"
#include "sim/state_file.h"

namespace mkii::sim {
namespace {

// Enough for any test; a long benchmark keeps only the most recent commands.
constexpr size_t kCommandLogLimit = 100000;

std::array<uint8_t, 6> ParseSerialNumber(const std::string& text) {
  std::array<uint8_t, 6> bytes{};
  const auto hexDigit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  const bool wellFormed = text.size() == 12 && std::ranges::all_of(text, [&](char c) { return hexDigit(c) >= 0; });
  if (!wellFormed) throw std::invalid_argument("serial number must be 12 hex digits: \"" + text + "\"");
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(hexDigit(text[2 * i]) * 16 + hexDigit(text[2 * i + 1]));
  }
  return bytes;
}

void Report(const std::string& line) { std::cerr << "mkii-sim: " << line << std::endl; }

struct QueuedFrame {
  Clock::time_point readyAt;
  std::vector<uint8_t> bytes;
};

}  // namespace

EmulatorOptions OptionsFromEnvironment() {
  EmulatorOptions options;
  if (const char* name = std::getenv(kDeviceEnvironmentVariable); name != nullptr && *name != '\0') {
    options.profile = FindDeviceProfile(name);
    if (options.profile == nullptr) {
      std::string known;
      for (const auto& profile : AllDeviceProfiles()) known += (known.empty() ? "" : ", ") + std::string(profile.name);
      Report("unknown device \"" + std::string(name) + "\" in " + kDeviceEnvironmentVariable + "; using " +
             std::string(DefaultDeviceProfile().name) + " (known: " + known + ")");
    }
  }
  if (const char* path = std::getenv(kStateEnvironmentVariable); path != nullptr && *path != '\0') {
    options.statePath = path;
  }
  return options;
}

class SimulatedEmulator::Impl {
 public:
  explicit Impl(EmulatorOptions options)
      : options_(std::move(options)),
        profile_(options_.profile != nullptr ? *options_.profile : DefaultDeviceProfile()),
        serialBytes_(ParseSerialNumber(options_.serialNumber)),
        target_(CreateMemoryTargetModel(profile_)),
        engine_(*target_, serialBytes_) {
    LoadState();
  }

  ~Impl() {
    std::lock_guard lock(mutex_);
    SaveLocked();
  }

  const DeviceProfile& profile() const { return profile_; }
  const std::string& serial() const { return options_.serialNumber; }
  const std::array<uint8_t, 6>& serialBytes() const { return serialBytes_; }
  const std::filesystem::path& statePath() const { return options_.statePath; }

  // True when a fault rule unplugs the emulator: the caller pulls the plug, without this lock.
  bool HostWrite(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (!plugged_) return false;
    const auto frame = Classify(bytes);
    if (!frame) return false;
    ++counters_.decoded;
    Log(frame->sequence, frame->body);
    const auto now = Clock::now();
    AdvanceLocked(now);
    const bool unplug = Answer(frame->sequence, frame->body, now);
    changed_.notify_all();
    return unplug;
  }

  ReadOutcome HostRead(std::span<uint8_t> buffer, std::chrono::milliseconds timeout, uint64_t generation) {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + timeout;
    const auto gone = [&] { return !plugged_ || (generation != 0 && generation != generation_); };
    if (TakeReadTimeout()) {
      changed_.wait_until(lock, deadline, gone);
      return {gone() ? ReadOutcome::Result::Unplugged : ReadOutcome::Result::Timeout, 0};
    }
    for (;;) {
      if (gone()) return {ReadOutcome::Result::Unplugged, 0};
      const auto now = Clock::now();
      AdvanceLocked(now);
      if (!queue_.empty() && queue_.front().readyAt <= now) return Deliver(buffer);
      if (now >= deadline) return {ReadOutcome::Result::Timeout, 0};
      changed_.wait_until(lock, NextWake(deadline));
    }
  }

  // --- Control -------------------------------------------------------------------------

  void AddFaultRule(FaultRule rule) {
    std::lock_guard lock(mutex_);
    if (rule.remaining != 0) rules_.push_back(std::move(rule));
  }
  void ClearFaultRules() {
    std::lock_guard lock(mutex_);
    rules_.clear();
    armedReadTimeouts_ = 0;
  }
  size_t PendingFaultRules() const {
    std::lock_guard lock(mutex_);
    return rules_.size() + static_cast<size_t>(armedReadTimeouts_);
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

  TargetModel& Target() {
    std::lock_guard lock(mutex_);
    AdvanceLocked(Clock::now());
    return *target_;
  }

  void SendBreakEvent(uint32_t pc, uint8_t cause) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    AdvanceLocked(now);
    Enqueue(now, EncodeFrame(kEventSequence, engine_.StopByItself(pc, cause)));
    changed_.notify_all();
  }
  void QueueRawFrame(std::vector<uint8_t> frame) {
    std::lock_guard lock(mutex_);
    Enqueue(Clock::now(), std::move(frame));
    changed_.notify_all();
  }
  size_t QueuedFrames() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  void DiscardQueuedFrames() {
    std::lock_guard lock(mutex_);
    queue_.clear();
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
    queue_.clear();
    armedReadTimeouts_ = 0;
    busyUntil_ = {};
    if (plugged) {
      ++generation_;
      engine_.Boot();
    } else {
      SaveLocked();  // losing power ends every session
    }
    changed_.notify_all();
  }

 private:
  struct Plan {
    std::optional<std::vector<uint8_t>> replyBody;
    std::chrono::milliseconds delay{0};
    std::vector<std::vector<uint8_t>> framesFirst;
    bool dropReply = false;
    bool dropEvent = false;
    bool unplug = false;
  };

  std::optional<DecodedFrame> Classify(std::span<const uint8_t> bytes) {
    if (bytes.size() < kFrameOverhead + 1) return Drop(counters_.tooShort);
    if (bytes[0] != kFrameStart) return Drop(counters_.badStart);
    const size_t crcAt = bytes.size() - 2;
    if (FrameCrc(bytes.first(crcAt)) != static_cast<uint16_t>(bytes[crcAt] | (bytes[crcAt + 1] << 8))) {
      return Drop(counters_.badCrc);
    }
    if (bytes[7] != kFrameToken) return Drop(counters_.badToken);
    auto frame = DecodeFrame(bytes);
    if (!frame || frame->bodySize != bytes.size() - kFrameOverhead) return Drop(counters_.badSize);
    return frame;
  }
  static std::optional<DecodedFrame> Drop(uint64_t& counter) {
    ++counter;
    return std::nullopt;
  }

  void Log(uint16_t sequence, std::span<const uint8_t> body) {
    if (log_.size() == kCommandLogLimit) log_.pop_front();
    log_.push_back({sequence, {body.begin(), body.end()}});
  }

  static uint16_t PreviousSequence(uint16_t sequence) {
    return sequence == 0 || sequence == kEventSequence ? 0xFFFE : static_cast<uint16_t>(sequence - 1);
  }

  Plan PlanFaults(uint16_t sequence, uint8_t code) {
    Plan plan;
    for (auto& rule : rules_) {
      if (rule.command && *rule.command != code) continue;
      if (rule.action == FaultAction::TimeoutRead && !rule.command) continue;  // a read rule
      if (rule.skip > 0) {
        --rule.skip;
        continue;
      }
      ApplyRule(rule, sequence, plan);
      if (rule.remaining > 0) --rule.remaining;
    }
    std::erase_if(rules_, [](const FaultRule& rule) { return rule.remaining == 0; });
    return plan;
  }

  void ApplyRule(const FaultRule& rule, uint16_t sequence, Plan& plan) {
    switch (rule.action) {
      case FaultAction::ReplyBody:
        plan.replyBody = rule.body;
        break;
      case FaultAction::DelayReply:
        plan.delay += rule.delay;
        break;
      case FaultAction::LateReplyFirst:
        plan.framesFirst.push_back(EncodeFrame(rule.lateSequence.value_or(PreviousSequence(sequence)),
                                               rule.body.empty() ? std::vector<uint8_t>{kRspOk} : rule.body));
        break;
      case FaultAction::EventFirst:
        plan.framesFirst.push_back(EncodeFrame(
            kEventSequence,
            rule.body.empty() ? engine_.BreakEventBody(target_->ProgramCounter(), kBreakCauseUnspecified) : rule.body));
        break;
      case FaultAction::DropReply:
        plan.dropReply = true;
        break;
      case FaultAction::DropEvent:
        plan.dropEvent = true;
        break;
      case FaultAction::TimeoutRead:
        ++armedReadTimeouts_;
        break;
      case FaultAction::Unplug:
        plan.unplug = true;
        break;
    }
  }

  // True when the command unplugs the emulator instead.
  bool Answer(uint16_t sequence, std::span<const uint8_t> body, Clock::time_point now) {
    Plan plan = PlanFaults(sequence, body[0]);
    if (plan.unplug) return true;
    EngineOutput output;
    if (plan.replyBody) {
      output.reply = *plan.replyBody;  // refused before it was carried out
    } else {
      output = engine_.Handle(body, now);
      if (plan.dropEvent && body[0] == kCmndRunToAddress) engine_.DropArrivalEvent();
    }
    if (plan.dropEvent) output.event.reset();
    const auto readyAt = std::max(now, busyUntil_) + output.busy + plan.delay;
    busyUntil_ = readyAt;
    for (auto& frame : plan.framesFirst) Enqueue(readyAt, std::move(frame));
    if (!plan.dropReply) Enqueue(readyAt, EncodeFrame(sequence, output.reply));
    if (output.event) Enqueue(readyAt, EncodeFrame(kEventSequence, *output.event));
    if (output.sessionEnded) SaveLocked();
    return false;
  }

  // Frames leave in the order they become ready; equal times keep their order.
  void Enqueue(Clock::time_point readyAt, std::vector<uint8_t> bytes) {
    auto at = std::upper_bound(queue_.begin(), queue_.end(), readyAt,
                               [](Clock::time_point t, const QueuedFrame& frame) { return t < frame.readyAt; });
    queue_.insert(at, QueuedFrame{readyAt, std::move(bytes)});
  }

  void AdvanceLocked(Clock::time_point now) {
    if (auto event = engine_.Arrive(now)) Enqueue(now, EncodeFrame(kEventSequence, *event));
  }

  Clock::time_point NextWake(Clock::time_point deadline) const {
    auto wake = deadline;
    if (!queue_.empty()) wake = std::min(wake, queue_.front().readyAt);
    if (auto arrival = engine_.NextArrival()) wake = std::min(wake, *arrival);
    return wake;
  }

  bool TakeReadTimeout() {
    if (armedReadTimeouts_ > 0) {
      --armedReadTimeouts_;
      return true;
    }
    for (auto& rule : rules_) {
      if (rule.action != FaultAction::TimeoutRead || rule.command) continue;
      if (rule.skip > 0) {
        --rule.skip;
        return false;
      }
      if (rule.remaining > 0) --rule.remaining;
      std::erase_if(rules_, [](const FaultRule& r) { return r.remaining == 0; });
      return true;
    }
    return false;
  }

  ReadOutcome Deliver(std::span<uint8_t> buffer) {
    QueuedFrame frame = std::move(queue_.front());
    queue_.pop_front();
    const size_t count = std::min(buffer.size(), frame.bytes.size());
    if (count < frame.bytes.size()) ++counters_.truncatedReads;
    std::copy_n(frame.bytes.begin(), count, buffer.begin());
    return {ReadOutcome::Result::Frame, static_cast<uint32_t>(count)};
  }

  // --- State file ------------------------------------------------------------------------

  void LoadState() {
    if (options_.statePath.empty()) return;
    StateLoad load = LoadStateFile(options_.statePath, profile_);
    if (!load.problem.empty()) {
      Report(load.problem + "; ignored: starting from the factory state, and the file is left as it is");
      saveBlocked_ = true;
      return;
    }
    if (!load.state) return;  // no file yet
    target_->Write(TargetMemory::Flash, 0, load.state->flash);
    target_->Write(TargetMemory::Eeprom, 0, load.state->eeprom);
    target_->Write(TargetMemory::Fuses, 0, load.state->fuses);
    target_->WriteByte(TargetMemory::Lock, 0, load.state->lock);
  }

  bool SaveLocked() {
    if (options_.statePath.empty() || !engine_.NonVolatileDirty()) return true;
    if (saveBlocked_) {
      if (!blockedReported_) Report("state not saved: " + options_.statePath.string() + " is left as it was found");
      blockedReported_ = true;
      return false;
    }
    NonVolatileState state;
    state.flash = target_->Read(TargetMemory::Flash, 0, target_->Size(TargetMemory::Flash));
    state.eeprom = target_->Read(TargetMemory::Eeprom, 0, target_->Size(TargetMemory::Eeprom));
    state.fuses = target_->Read(TargetMemory::Fuses, 0, target_->Size(TargetMemory::Fuses));
    state.lock = target_->ReadByte(TargetMemory::Lock, 0);
    if (auto problem = SaveStateFile(options_.statePath, profile_, state); !problem.empty()) {
      Report(problem);
      return false;
    }
    engine_.MarkSaved();
    return true;
  }

  EmulatorOptions options_;
  const DeviceProfile& profile_;
  std::array<uint8_t, 6> serialBytes_;
  std::unique_ptr<TargetModel> target_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  ProtocolEngine engine_;
  std::deque<QueuedFrame> queue_;
  std::vector<FaultRule> rules_;
  std::deque<LoggedCommand> log_;
  FrameCounters counters_;
  int armedReadTimeouts_ = 0;
  Clock::time_point busyUntil_{};
  bool plugged_ = true;
  uint64_t generation_ = 1;
  bool saveBlocked_ = false;
  bool blockedReported_ = false;
};

// --- Forwarders ---------------------------------------------------------------------------

SimulatedEmulator::SimulatedEmulator(EmulatorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
SimulatedEmulator::~SimulatedEmulator() = default;

const DeviceProfile& SimulatedEmulator::Profile() const { return impl_->profile(); }
const std::string& SimulatedEmulator::SerialNumber() const { return impl_->serial(); }
std::array<uint8_t, 6> SimulatedEmulator::SerialBytes() const { return impl_->serialBytes(); }

void SimulatedEmulator::HostWrite(std::span<const uint8_t> bytes) {
  if (impl_->HostWrite(bytes)) Bench::Instance().Unplug(*this);
}
ReadOutcome SimulatedEmulator::HostRead(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                                        uint64_t generation) {
  return impl_->HostRead(buffer, timeout, generation);
}

void SimulatedEmulator::AddFaultRule(FaultRule rule) { impl_->AddFaultRule(std::move(rule)); }
void SimulatedEmulator::ClearFaultRules() { impl_->ClearFaultRules(); }
size_t SimulatedEmulator::PendingFaultRules() const { return impl_->PendingFaultRules(); }
std::vector<LoggedCommand> SimulatedEmulator::CommandLog() const { return impl_->CommandLog(); }
void SimulatedEmulator::ClearLog() { impl_->ClearLog(); }
FrameCounters SimulatedEmulator::Counters() const { return impl_->Counters(); }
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

bool SimulatedEmulator::SaveState() { return impl_->SaveState(); }
const std::filesystem::path& SimulatedEmulator::StatePath() const { return impl_->statePath(); }

bool SimulatedEmulator::IsPlugged() const { return impl_->IsPlugged(); }
void SimulatedEmulator::SetPlugged(bool plugged) { impl_->SetPlugged(plugged); }
uint64_t SimulatedEmulator::PlugGeneration() const { return impl_->PlugGeneration(); }

}  // namespace mkii::sim
