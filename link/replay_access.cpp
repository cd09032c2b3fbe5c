// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/replay_access.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "link/frame.h"

namespace mkii::usb {
namespace {

constexpr DeviceHandle kReplayedDevice = 1;
constexpr uint32_t kOutPipe = 0x02;
constexpr uint32_t kInPipe = 0x82;
constexpr uint32_t kMaxPacketSize = 64;
// A read the trace does not have waits this long at most, so a run that waits for more
// than the trace holds does not spin.
constexpr uint32_t kMissingReadWaitMs = 5;

bool IsTimeout(const TraceTransfer& transfer) {
  return transfer.direction != TraceDirection::Write && transfer.status == kTimeout && transfer.bytes.empty();
}

// "byte 9 (body byte 1)": where in the frame a position lies.
std::string Position(size_t index, size_t frameSize) {
  std::string where = "byte " + std::to_string(index);
  if (index == 0) return where + " (start byte)";
  if (index < 3) return where + " (sequence number)";
  if (index < 7) return where + " (body size)";
  if (index == 7) return where + " (token)";
  if (frameSize >= kFrameOverhead && index + 2 >= frameSize) return where + " (CRC)";
  return where + " (body byte " + std::to_string(index - kFrameHeaderSize) + ")";
}

std::string ByteText(std::span<const uint8_t> bytes, size_t index) {
  if (index >= bytes.size()) return "nothing (" + std::to_string(bytes.size()) + " bytes in all)";
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", bytes[index]);
  return text;
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string text;
  char pair[4];
  for (uint8_t byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

class ReplayAccess final : public UsbAccess {
 public:
  ReplayAccess(std::shared_ptr<TraceReplay> replay, std::string problem)
      : replay_(std::move(replay)), problem_(std::move(problem)) {}
  ~ReplayAccess() override { Uninit(); }

  Status Init(const MatchEntry& match, DeviceListener listener) override {
    if (!replay_) {
      std::fprintf(stderr, "mkii: %s\n", problem_.c_str());
      return kReplayUnreadable;
    }
    if (match.vendorId != kAtmelVendorId || match.productId != kJtagIceMkIIProductId) return kSuccess;
    listener_ = std::move(listener);
    DeviceInfo info;
    GetDeviceInfo(kReplayedDevice, info);
    if (listener_.onAttach) listener_.onAttach(kReplayedDevice, info);
    return kSuccess;
  }

  void Uninit() override { listener_ = {}; }

  Status GetDeviceInfo(DeviceHandle device, DeviceInfo& info) override {
    if (device != kReplayedDevice) return kNotReady;
    info = DeviceInfo{};
    info.vendorId = kAtmelVendorId;
    info.productId = kJtagIceMkIIProductId;
    info.pipes = {{0, PipeType::Control, PipeDirection::InOut, kMaxPacketSize},
                  {kOutPipe, PipeType::Bulk, PipeDirection::Out, kMaxPacketSize},
                  {kInPipe, PipeType::Bulk, PipeDirection::In, kMaxPacketSize}};
    return kSuccess;
  }

  Status Transfer(DeviceHandle device, uint32_t pipe, TransferDirection direction, uint8_t* buffer, uint32_t length,
                  uint32_t& transferred, uint32_t timeoutMs) override {
    transferred = 0;
    if (device != kReplayedDevice || !replay_) return kNotReady;
    if (buffer == nullptr || length == 0) return kInvalidParameter;
    if (direction == TransferDirection::Write) {
      if (pipe != kOutPipe) return kNotReady;
      return replay_->Write(std::span<const uint8_t>(buffer, length), transferred);
    }
    if (pipe != kInPipe) return kNotReady;
    const Status status = replay_->Read(std::span(buffer, length), transferred);
    if (status == kTimeout) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, kMissingReadWaitMs)));
    }
    return status;
  }

  std::string StatusText(Status status) const override {
    if (status == kReplayDiffers) return "the request is not the one the replayed trace recorded";
    if (status == kReplayUnreadable) return problem_;
    return CommonStatusText(status);
  }

 private:
  std::shared_ptr<TraceReplay> replay_;
  std::string problem_;
  DeviceListener listener_;
};

std::string_view ReplayPath() {
  const std::string_view argument = UsbBackendArgument();
  return UsbBackendName() == kReplayBackendName ? argument : std::string_view();
}

}  // namespace

std::shared_ptr<TraceReplay> TraceReplay::FromFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read the trace to replay, \"" + path + "\"");
  std::vector<TraceTransfer> transfers;
  std::vector<std::string> notes;
  size_t number = 0;
  for (std::string line; std::getline(file, line);) {
    ++number;
    if (line.empty()) continue;
    if (line.starts_with(kTraceNotePrefix)) {
      notes.push_back(line.substr(kTraceNotePrefix.size()));
    } else if (auto transfer = ParseTraceLine(line)) {
      transfers.push_back(std::move(*transfer));
    } else {
      throw std::runtime_error("\"" + path + "\" line " + std::to_string(number) + " is not a trace line");
    }
  }
  return std::make_shared<TraceReplay>(std::move(transfers), std::move(notes));
}

TraceReplay::TraceReplay(std::vector<TraceTransfer> transfers, std::vector<std::string> notes)
    : transfers_(std::move(transfers)), notes_(std::move(notes)) {}

void TraceReplay::SkipTimeouts() {
  while (next_ < transfers_.size() && IsTimeout(transfers_[next_])) ++next_;
}

Status TraceReplay::Write(std::span<const uint8_t> request, uint32_t& transferred) {
  std::lock_guard lock(mutex_);
  transferred = 0;
  if (!difference_.empty()) return kReplayDiffers;  // once off the recorded path, nothing more is replayed
  SkipTimeouts();
  const size_t number = ++requests_;
  if (next_ >= transfers_.size() || transfers_[next_].direction != TraceDirection::Write) {
    difference_ = "request " + std::to_string(number) + " (" + Hex(request) + ") is not in the trace: " +
                  (next_ >= transfers_.size() ? "the trace ends before it" : "the trace has a reply still to read");
  } else {
    const std::vector<uint8_t>& recorded = transfers_[next_].bytes;
    const auto [sent, kept] = std::ranges::mismatch(request, recorded);
    if (sent != request.end() || kept != recorded.end()) {
      const size_t index = static_cast<size_t>(sent - request.begin());
      difference_ = "request " + std::to_string(number) + " differs from the recorded one at " +
                    Position(index, std::max(request.size(), recorded.size())) + ": sent " + ByteText(request, index) +
                    ", recorded " + ByteText(recorded, index);
    }
  }
  if (!difference_.empty()) {
    std::fprintf(stderr, "mkii: replay: %s\n", difference_.c_str());
    return kReplayDiffers;
  }
  const TraceTransfer& write = transfers_[next_++];
  if (write.status == kSuccess) transferred = static_cast<uint32_t>(request.size());
  return write.status;
}

Status TraceReplay::Read(std::span<uint8_t> buffer, uint32_t& received) {
  std::lock_guard lock(mutex_);
  received = 0;
  if (!difference_.empty()) return kReplayDiffers;
  // Recorded time-outs before a recorded reply only say it came late: it comes at once here.
  // Before a request they are what made the run go on: one of them is replayed.
  const size_t timedOut = next_;
  SkipTimeouts();
  if (next_ >= transfers_.size() || transfers_[next_].direction == TraceDirection::Write) {
    next_ = std::min(timedOut + 1, next_);
    return kTimeout;
  }
  const TraceTransfer& read = transfers_[next_++];
  const size_t count = std::min(read.bytes.size(), buffer.size());
  std::copy_n(read.bytes.begin(), count, buffer.begin());
  received = static_cast<uint32_t>(count);
  return read.status;
}

std::string TraceReplay::Difference() const {
  std::lock_guard lock(mutex_);
  return difference_;
}

size_t TraceReplay::RequestsLeft() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(transfers_.begin() + static_cast<std::ptrdiff_t>(next_), transfers_.end(),
                    [](const TraceTransfer& t) { return t.direction == TraceDirection::Write; }));
}

std::optional<std::string> TraceReplay::Note(std::string_view key) const {
  const std::string start = std::string(key) + " ";
  for (const std::string& note : notes_) {
    if (note.starts_with(start)) return note.substr(start.size());
  }
  return std::nullopt;
}

std::shared_ptr<TraceReplay> RequestedReplay() {
  const std::string path(ReplayPath());
  if (path.empty()) return nullptr;
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<TraceReplay>> replays;
  std::lock_guard lock(mutex);
  auto& replay = replays[path];
  if (!replay) replay = TraceReplay::FromFile(path);
  return replay;
}

std::unique_ptr<UsbAccess> CreateReplayAccess(std::shared_ptr<TraceReplay> replay) {
  return std::make_unique<ReplayAccess>(std::move(replay), std::string());
}

std::unique_ptr<UsbAccess> CreateRequestedReplayAccess() {
  try {
    if (auto replay = RequestedReplay()) return CreateReplayAccess(std::move(replay));
    return std::make_unique<ReplayAccess>(nullptr, "MKII_USB=replay:TRACE needs the trace file to replay");
  } catch (const std::runtime_error& error) {
    return std::make_unique<ReplayAccess>(nullptr, error.what());
  }
}

}  // namespace mkii::usb
