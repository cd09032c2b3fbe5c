// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/progress.h"

#include <unistd.h>

#include <algorithm>

namespace mkii::cli {
namespace {

using std::chrono::milliseconds;

constexpr auto kShowAfter = std::chrono::seconds(1);
constexpr auto kBarInterval = milliseconds(100);
constexpr auto kLineInterval = std::chrono::seconds(1);
constexpr int kBarWidth = 30;

double KiB(uint64_t bytes) { return static_cast<double>(bytes) / 1024.0; }

}  // namespace

ProgressStyle ProgressStyleFor(std::FILE* stream) {
  return isatty(fileno(stream)) ? ProgressStyle::Bar : ProgressStyle::Lines;
}

Progress::Progress(std::FILE* stream, ProgressStyle style, std::string label, uint64_t total, Clock clock)
    : stream_(stream),
      style_(style),
      label_(std::move(label)),
      total_(total),
      clock_(std::move(clock)),
      start_(Now()) {}

Progress::~Progress() {
  if (shown_ && !finished_ && style_ == ProgressStyle::Bar) std::fputc('\n', stream_);
}

std::chrono::steady_clock::time_point Progress::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

double Progress::Seconds(std::chrono::steady_clock::time_point now) const {
  return std::chrono::duration<double>(now - start_).count();
}

void Progress::Update(uint64_t done) {
  done_ = std::min(done, total_);
  if (style_ == ProgressStyle::Off || finished_) return;
  const auto now = Now();
  if (now - start_ < kShowAfter) return;
  if (style_ == ProgressStyle::Bar && (!shown_ || now - lastShown_ >= kBarInterval)) DrawBar(now);
  if (style_ == ProgressStyle::Lines && (!shown_ || now - lastShown_ >= kLineInterval)) PrintLine(now, "");
}

void Progress::Finish(bool completed) {
  if (finished_) return;
  finished_ = true;
  if (!shown_) return;
  const auto now = Now();
  if (style_ == ProgressStyle::Bar) {
    DrawBar(now);
    std::fputc('\n', stream_);
  } else {
    PrintLine(now, completed ? ", done" : ", stopped");
  }
  std::fflush(stream_);
}

void Progress::DrawBar(std::chrono::steady_clock::time_point now) {
  const double fraction = total_ == 0 ? 1.0 : static_cast<double>(done_) / static_cast<double>(total_);
  const int filled = static_cast<int>(fraction * kBarWidth);
  const std::string bar = std::string(static_cast<size_t>(filled), '#') + std::string(kBarWidth - filled, '-');
  const double seconds = std::max(Seconds(now), 1e-3);
  std::fprintf(stream_, "\r%s [%s] %3d%% %7.1f/%.1f KiB %7.1f KiB/s", label_.c_str(), bar.c_str(),
               static_cast<int>(fraction * 100), KiB(done_), KiB(total_), KiB(done_) / seconds);
  std::fflush(stream_);
  shown_ = true;
  lastShown_ = now;
}

void Progress::PrintLine(std::chrono::steady_clock::time_point now, const char* suffix) {
  const double fraction = total_ == 0 ? 1.0 : static_cast<double>(done_) / static_cast<double>(total_);
  const double seconds = std::max(Seconds(now), 1e-3);
  std::fprintf(stream_, "%s: %.1f/%.1f KiB (%d%%), %.1f KiB/s%s\n", label_.c_str(), KiB(done_), KiB(total_),
               static_cast<int>(fraction * 100), KiB(done_) / seconds, suffix);
  std::fflush(stream_);
  shown_ = true;
  lastShown_ = now;
}

}  // namespace mkii::cli
