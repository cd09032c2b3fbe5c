// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/emulator/simulated_emulator.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "link/frame.h"
#include "sim/emulator/bench.h"
#include "sim/emulator/protocol_engine.h"
#include "sim/target/state_file.h"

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

constexpr std::pair<std::string_view, ClockSource> kBoardClockNames[] = {
    {"crystal", ClockSource::Crystal},
    {"low-frequency-crystal", ClockSource::LowFrequencyCrystal},
    {"external-clock", ClockSource::ExternalClock},
    {"external-rc", ClockSource::ExternalRc},
};

}  // namespace

std::optional<uint8_t> ParseBoardClocks(std::string_view text) {
  uint8_t clocks = 0;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find(',', start), text.size());
    const std::string_view name = text.substr(start, end - start);
    start = end + 1;
    if (name == "internal") continue;
    const auto* found = std::ranges::find(kBoardClockNames, name, &std::pair<std::string_view, ClockSource>::first);
    if (found == std::end(kBoardClockNames)) return std::nullopt;
    clocks |= BoardClockBit(found->second);
  }
  return clocks;
}

namespace {

std::optional<uint8_t> ParseHexByte(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 0xFF) return std::nullopt;
  return static_cast<uint8_t>(value);
}

std::optional<int> ParseCount(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::vector<FaultRule> FaultRulesFrom(std::string_view text) {
  std::vector<FaultRule> rules;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find(',', start), text.size());
    const std::string_view entry = text.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (std::optional<FaultRule> rule = ParseFaultRule(entry)) {
      rules.push_back(std::move(*rule));
    } else {
      Report(
          std::string(kFaultsEnvironmentVariable) + ": \"" + std::string(entry) +
          "\" is not a fault (reply:CMD=CODE, unplug:CMD, replug:CMD, failwrite:CMD or drop:CMD, each with an optional "
          "@SKIP); ignored");
    }
  }
  return rules;
}

}  // namespace

std::optional<FaultRule> ParseFaultRule(std::string_view entry) {
  const size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view kind = entry.substr(0, colon);
  std::string_view rest = entry.substr(colon + 1);
  int skip = 0;
  if (const size_t at = rest.find('@'); at != std::string_view::npos) {
    const std::optional<int> count = ParseCount(rest.substr(at + 1));
    if (!count) return std::nullopt;
    skip = *count;
    rest = rest.substr(0, at);
  }
  const size_t equals = rest.find('=');
  const std::optional<uint8_t> command = ParseHexByte(rest.substr(0, equals));
  if (!command) return std::nullopt;
  std::optional<FaultRule> rule;
  if (kind == "reply") {
    const std::optional<uint8_t> code =
        equals == std::string_view::npos ? std::nullopt : ParseHexByte(rest.substr(equals + 1));
    if (code) rule = FaultRule::RespondWith(*code);
  } else if (equals == std::string_view::npos) {
    if (kind == "unplug") rule = FaultRule::Unplug();
    if (kind == "replug") rule = FaultRule::UnplugAndReplug();
    if (kind == "failwrite") rule = FaultRule::FailWrite();
    if (kind == "drop") rule = FaultRule::DropReply();
  }
  if (rule) rule->OnCommand(*command).After(skip);
  return rule;
}

EmulatorOptions OptionsFromEnvironment() {
  EmulatorOptions options;
  if (const char* name = std::getenv(kDeviceEnvironmentVariable); name != nullptr && *name != '\0') {
    options.profile = FindDeviceProfile(name);
    if (options.profile == nullptr) {
      Report("unknown device \"" + std::string(name) + "\" in " + kDeviceEnvironmentVariable + "; using " +
             std::string(DefaultDeviceProfile().name) + " (known: " + KnownDeviceNames() + ")");
    }
  }
  if (const char* path = std::getenv(kStateEnvironmentVariable); path != nullptr && *path != '\0') {
    options.statePath = path;
  }
  if (const char* timing = std::getenv(kTimingEnvironmentVariable); timing != nullptr && *timing != '\0') {
    const std::string_view value(timing);
    options.realisticTiming = value == "realistic";
    if (value != "realistic" && value != "off") {
      Report(std::string(kTimingEnvironmentVariable) + "=" + timing +
             " is not a timing (use \"realistic\" or \"off\"); off");
    }
  }
  if (const char* board = std::getenv(kBoardEnvironmentVariable); board != nullptr && *board != '\0') {
    options.boardClocks = ParseBoardClocks(board);
    if (!options.boardClocks) {
      Report(std::string(kBoardEnvironmentVariable) + "=" + board +
             " names an unknown clock (known: internal, crystal, low-frequency-crystal, external-clock, "
             "external-rc); the board keeps its setting");
    }
  }
  if (const char* core = std::getenv(kCoreEnvironmentVariable); core != nullptr && std::string_view(core) == "off") {
    options.target = TargetKind::MemoryOnly;
  }
  if (const char* faults = std::getenv(kFaultsEnvironmentVariable); faults != nullptr) {
    options.faultRules = FaultRulesFrom(faults);
  }
  return options;
}

namespace {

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
        target_(MakeTarget(options_.target, profile_)),
        engine_(*target_, serialBytes_) {
    engine_.SetRealisticTiming(options_.realisticTiming);
    engine_.SetBoardClocks(options_.boardClocks.value_or(0));
    LoadState();
    // The core stops by itself on its own thread: wake whoever waits for a frame.
    target_->SetStopListener([this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    engine_.ApplyFuses();
    for (FaultRule& rule : options_.faultRules) AddFaultRule(std::move(rule));
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex_);
      SaveLocked();
    }
    target_.reset();  // its thread ends before the lock it wakes through goes
  }

  const DeviceProfile& profile() const { return profile_; }
  const std::string& serial() const { return options_.serialNumber; }
  const std::array<uint8_t, 6>& serialBytes() const { return serialBytes_; }
  const std::filesystem::path& statePath() const { return options_.statePath; }
  const std::string& stateProblem() const { return stateProblem_; }

  // A fault rule may unplug the emulator (outcome.unplug): the caller pulls the plug, without this lock.
  WriteOutcome HostWrite(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (!plugged_) return {};
    if (auto failure = TakeWriteFailure(bytes)) return *failure;
    const auto frame = Classify(bytes);
    if (!frame) return {};
    ++counters_.decoded;
    Log(frame->sequence, frame->body);
    const auto now = Clock::now();
    AdvanceLocked(now);
    const WriteOutcome outcome = Answer(frame->sequence, frame->body, now);
    changed_.notify_all();
    return outcome;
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

  void PrepareSession() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    engine_.Handle(std::vector<uint8_t>{kCmndSetParameter, kParEmulatorMode, kModeJtag}, now);
    std::vector<uint8_t> descriptor = {kCmndSetDeviceDescriptor};
    const auto block = BuildDeviceDescriptorBlock(profile_);
    descriptor.insert(descriptor.end(), block.begin(), block.end());
    engine_.Handle(descriptor, now);
  }

  bool FactoryReset() {
    std::lock_guard lock(mutex_);
    target_->FactoryReset();
    engine_.AfterFactoryReset();
    saveBlocked_ = false;  // asked for: even a file that was left alone is replaced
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
      ResolvePageWrite(Clock::now(), true);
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
    bool replug = false;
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

  // A write rule matches the command the frame carries (any frame, for a rule without one).
  std::optional<WriteOutcome> TakeWriteFailure(std::span<const uint8_t> bytes) {
    const auto frame = DecodeFrame(bytes);
    const std::optional<uint8_t> code =
        frame && !frame->body.empty() ? std::optional<uint8_t>(frame->body[0]) : std::nullopt;
    for (auto& rule : rules_) {
      if (rule.action != FaultAction::FailWrite || (rule.command && rule.command != code)) continue;
      if (rule.skip > 0) {
        --rule.skip;
        continue;
      }
      if (rule.remaining > 0) --rule.remaining;
      const WriteOutcome failure{true, rule.writeStatus};
      std::erase_if(rules_, [](const FaultRule& r) { return r.remaining == 0; });
      return failure;
    }
    return std::nullopt;
  }

  Plan PlanFaults(uint16_t sequence, uint8_t code) {
    Plan plan;
    for (auto& rule : rules_) {
      if (rule.action == FaultAction::FailWrite) continue;  // applied to the write already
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
      case FaultAction::FailWrite:
        break;
      case FaultAction::Unplug:
        plan.unplug = true;
        plan.replug = plan.replug || rule.replug;
        break;
    }
  }

  // Unplug (and maybe replug) when the command unplugs the emulator instead.
  WriteOutcome Answer(uint16_t sequence, std::span<const uint8_t> body, Clock::time_point now) {
    Plan plan = PlanFaults(sequence, body[0]);
    if (plan.unplug) return {.unplug = true, .replug = plan.replug};
    EngineOutput output;
    if (plan.replyBody) {
      output.reply = *plan.replyBody;  // refused before it was carried out
    } else {
      ResolvePageWrite(now);
      const auto write = PageWriteRange(body);
      const auto before = write ? target_->Read(write->memory, write->address, write->length) : std::vector<uint8_t>{};
      output = engine_.Handle(body, now);
      if (write && output.busy.count() > 0) {
        const auto start = std::max(now, busyUntil_);
        pageWrite_ = PageWrite{*write, before, start, start + output.busy};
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
    for (auto& frame : plan.framesFirst) Enqueue(readyAt, std::move(frame));
    if (!plan.dropReply) Enqueue(readyAt, EncodeFrame(sequence, output.reply));
    if (output.event) Enqueue(readyAt, EncodeFrame(kEventSequence, *output.event));
    if (output.sessionEnded) SaveLocked();
    return {};
  }

  // Frames leave in the order they become ready; equal times keep their order.
  void Enqueue(Clock::time_point readyAt, std::vector<uint8_t> bytes) {
    auto at = std::upper_bound(queue_.begin(), queue_.end(), readyAt,
                               [](Clock::time_point t, const QueuedFrame& frame) { return t < frame.readyAt; });
    queue_.insert(at, QueuedFrame{readyAt, std::move(bytes)});
  }

  void AdvanceLocked(Clock::time_point now) {
    ResolvePageWrite(now);
    if (auto stop = target_->TakeSelfStop()) {
      auto event = engine_.StopByItself(stop->pc, BreakCauseOf(stop->cause));
      if (!std::exchange(dropNextSelfStopEvent_, false)) Enqueue(now, EncodeFrame(kEventSequence, std::move(event)));
    }
    if (auto event = engine_.Arrive(now)) Enqueue(now, EncodeFrame(kEventSequence, *event));
  }

  // --- Pages being written (realistic timing) ----------------------------------------------

  struct WriteRange {
    TargetMemory memory = TargetMemory::Flash;
    uint32_t address = 0;
    uint32_t length = 0;
  };
  struct PageWrite {
    WriteRange range;
    std::vector<uint8_t> before;  // what the pages held before the command
    Clock::time_point start;
    Clock::time_point end;
  };

  // The flash or EEPROM range a write-memory command programs, if it is one (and fits).
  std::optional<WriteRange> PageWriteRange(std::span<const uint8_t> body) const {
    if (body.size() < 10 || body[0] != kCmndWriteMemory) return std::nullopt;
    const uint8_t type = body[1];
    const bool flash = type == kMemFlashPage || type == kMemSpm;
    if (!flash && type != kMemEepromPage && type != kMemEeprom) return std::nullopt;
    const WriteRange range{flash ? TargetMemory::Flash : TargetMemory::Eeprom,
                           static_cast<uint32_t>(body[6] | body[7] << 8 | body[8] << 16 | body[9] << 24),
                           static_cast<uint32_t>(body.size() - 10)};
    if (range.length == 0 || uint64_t{range.address} + range.length > target_->Size(range.memory)) return std::nullopt;
    return range;
  }

  // The pages of the command are programmed one after the other over its busy time. When
  // the target loses its supply (or the emulator its USB power) before the end, what real
  // flash holds stays: pages done are new, the one in progress partly, the rest as before.
  void ResolvePageWrite(Clock::time_point now, bool powerLost = false) {
    if (!pageWrite_) return;
    if (now >= pageWrite_->end) {
      pageWrite_.reset();
      return;
    }
    powerLost = powerLost || target_->TargetVoltageMv() < kMinimumTargetVoltageMv;
    if (!powerLost) return;
    const PageWrite write = std::move(*pageWrite_);
    pageWrite_.reset();
    const auto& range = write.range;
    std::vector<uint8_t> held = target_->Read(range.memory, range.address, range.length);
    const double share = std::chrono::duration<double>(std::max(now, write.start) - write.start) /
                         std::chrono::duration<double>(write.end - write.start);  // of the whole command
    // Pages take equal shares of the time, so the bytes before the cut are the pages done
    // and the first part of the one in progress.
    const auto done = static_cast<size_t>(share * range.length);
    std::copy(write.before.begin() + static_cast<std::ptrdiff_t>(done), write.before.end(),
              held.begin() + static_cast<std::ptrdiff_t>(done));
    target_->Write(range.memory, range.address, held);
    engine_.MarkChanged();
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
    std::copy_n(frame.bytes.begin(), count, buffer.begin());
    if (count < frame.bytes.size()) {
      ++counters_.overflowedReads;
      return {ReadOutcome::Result::Overflow, static_cast<uint32_t>(count)};
    }
    return {ReadOutcome::Result::Frame, static_cast<uint32_t>(count)};
  }

  // --- State file ------------------------------------------------------------------------

  void LoadState() {
    if (options_.statePath.empty()) return;
    StateFileClaim claim = ClaimStateFile(options_.statePath);
    if (!claim.lock) {
      stateProblem_ = std::move(claim.problem);  // every transfer fails with it
      saveBlocked_ = blockedReported_ = true;
      return;
    }
    stateLock_ = std::move(claim.lock);
    StateLoad load = LoadStateFile(options_.statePath, profile_);
    if (!load.problem.empty()) {
      Report(load.problem + "; ignored: starting from the factory state, and the file is left as it is");
      saveBlocked_ = true;
      return;
    }
    if (!load.state) return;  // no file yet
    if (!options_.boardClocks) {
      engine_.SetBoardClocks(load.state->boardClocks);
    } else if (*options_.boardClocks != load.state->boardClocks) {
      engine_.MarkChanged();  // another board: kept for the next run
    }
    target_->Write(TargetMemory::Flash, 0, load.state->flash);
    target_->Write(TargetMemory::Eeprom, 0, load.state->eeprom);
    target_->Write(TargetMemory::Fuses, 0, load.state->fuses);
    target_->WriteByte(TargetMemory::Lock, 0, load.state->lock);
  }

  bool SaveLocked() {
    programWrites_ = target_->TakeProgramWrites() || programWrites_;
    if (options_.statePath.empty() || !(engine_.NonVolatileDirty() || programWrites_)) return true;
    if (saveBlocked_) {
      if (!blockedReported_) {
        Report("state not saved: " + options_.statePath.string() +
               " is left as it was found (mkii --sim factory-reset replaces it with a factory-fresh chip's)");
      }
      blockedReported_ = true;
      return false;
    }
    NonVolatileState state;
    state.flash = target_->Read(TargetMemory::Flash, 0, target_->Size(TargetMemory::Flash));
    state.eeprom = target_->Read(TargetMemory::Eeprom, 0, target_->Size(TargetMemory::Eeprom));
    state.fuses = target_->Read(TargetMemory::Fuses, 0, target_->Size(TargetMemory::Fuses));
    state.lock = target_->ReadByte(TargetMemory::Lock, 0);
    state.boardClocks = engine_.BoardClocks();
    if (auto problem = SaveStateFile(options_.statePath, profile_, state); !problem.empty()) {
      Report(problem);
      return false;
    }
    engine_.MarkSaved();
    programWrites_ = false;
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
  bool programWrites_ = false;  // the running program changed flash or EEPROM
  bool dropNextSelfStopEvent_ = false;
  bool blockedReported_ = false;
  std::optional<PageWrite> pageWrite_;
  std::shared_ptr<StateFileLock> stateLock_;
  std::string stateProblem_;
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
                                        uint64_t generation) {
  return impl_->HostRead(buffer, timeout, generation);
}

void SimulatedEmulator::AddFaultRule(FaultRule rule) { impl_->AddFaultRule(std::move(rule)); }
void SimulatedEmulator::ClearFaultRules() { impl_->ClearFaultRules(); }
size_t SimulatedEmulator::PendingFaultRules() const { return impl_->PendingFaultRules(); }
std::vector<LoggedCommand> SimulatedEmulator::CommandLog() const { return impl_->CommandLog(); }
void SimulatedEmulator::ClearLog() { impl_->ClearLog(); }
FrameCounters SimulatedEmulator::Counters() const { return impl_->Counters(); }
void SimulatedEmulator::PrepareSession() { impl_->PrepareSession(); }
bool SimulatedEmulator::FactoryReset() { return impl_->FactoryReset(); }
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

bool SimulatedEmulator::SaveState() { return impl_->SaveState(); }
const std::filesystem::path& SimulatedEmulator::StatePath() const { return impl_->statePath(); }
const std::string& SimulatedEmulator::StateProblem() const { return impl_->stateProblem(); }

bool SimulatedEmulator::IsPlugged() const { return impl_->IsPlugged(); }
void SimulatedEmulator::SetPlugged(bool plugged) { impl_->SetPlugged(plugged); }
uint64_t SimulatedEmulator::PlugGeneration() const { return impl_->PlugGeneration(); }

}  // namespace mkii::sim
