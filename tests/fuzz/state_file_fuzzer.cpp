// SPDX-License-Identifier: GPL-3.0-or-later
// The simulator's state-file loader on arbitrary files: a state of the part's sizes, or a
// problem text, never both.

#include <cstdlib>

#include "devices/device_profiles.h"
#include "sim/chip/state_file.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The smallest part keeps a whole state file short enough to mutate quickly.
  static const mkii::DeviceProfile& profile = *mkii::FindDeviceProfile("ATmega16");
  const auto load = mkii::sim::LoadStateFile(mkii::fuzz::WriteScratchFile({data, size}), profile);
  if (load.state && !load.problem.empty()) std::abort();
  return 0;
}
