// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The host window that receives the agent's report lines (failed transfers, failed memory
// accesses). They explain a failure, so they are kept until the run knows whether one
// happened, and shown with its error.

#include <cstdint>
#include <string>
#include <vector>

namespace mkii::cli {

class HostReports {
 public:
  HostReports();  // creates the window and makes it the agent's report target
  ~HostReports();
  HostReports(const HostReports&) = delete;
  HostReports& operator=(const HostReports&) = delete;

  // The lines received since the last Take, without their line ends.
  std::vector<std::string> Take();
  void Discard() { lines_.clear(); }

 private:
  static intptr_t Receive(void* context, uint32_t message, uint32_t wparam, const char* text);

  uint32_t window_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace mkii::cli
