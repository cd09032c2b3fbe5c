// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Progress of one long operation: a bar redrawn in place on a terminal, plain lines
// elsewhere; nothing at all for an operation that is over within a second.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace mkii::cli {

enum class ProgressStyle { Off, Bar, Lines };

// Bar on a terminal, else Lines.
ProgressStyle ProgressStyleFor(std::FILE* stream);

class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Progress(std::FILE* stream, ProgressStyle style, std::string label, uint64_t total, Clock clock = {});
  ~Progress();  // ends a bar left on the screen
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Bytes done so far.
  void Update(uint64_t done);
  // The operation is over, or stopped where it failed; draws the last state once shown.
  void Finish(bool completed = true);

 private:
  std::chrono::steady_clock::time_point Now() const;
  double Seconds(std::chrono::steady_clock::time_point now) const;
  void DrawBar(std::chrono::steady_clock::time_point now);
  void PrintLine(std::chrono::steady_clock::time_point now, const char* suffix);

  std::FILE* stream_;
  ProgressStyle style_;
  std::string label_;
  uint64_t total_;
  uint64_t done_ = 0;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastShown_{};
  bool shown_ = false;
  bool finished_ = false;
};

}  // namespace mkii::cli
