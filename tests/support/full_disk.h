// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A disk that is full after a few bytes, for the files this process writes while the object
// lives: the file size limit, its signal ignored, makes a write past it fail (EFBIG) as a
// write to a full disk does. The files stay the test's own, where the system's /dev/full is
// a node that a faulty output (one renamed over instead of written into) would replace.

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

namespace mkii::testing {

class FullDiskAfter {
 public:
#ifdef _WIN32
  static constexpr bool kAvailable = false;
  explicit FullDiskAfter(unsigned long) {}
#else
  static constexpr bool kAvailable = true;
  explicit FullDiskAfter(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &previous_);
    previousSignal_ = signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, previous_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FullDiskAfter() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    signal(SIGXFSZ, previousSignal_);
  }

 private:
  rlimit previous_{};
  void (*previousSignal_)(int) = SIG_DFL;
#endif

 public:
  FullDiskAfter(const FullDiskAfter&) = delete;
  FullDiskAfter& operator=(const FullDiskAfter&) = delete;
};

}  // namespace mkii::testing
