// SPDX-License-Identifier: GPL-3.0-or-later
// A build without simavr: every part keeps the memory-only model.

#include "sim/chip/target_model.h"

namespace mkii::sim {

std::unique_ptr<TargetModel> CreateCoreTargetModel(const DeviceProfile&) { return nullptr; }
bool HasCpuCore(const DeviceProfile&) { return false; }
bool BuildHasCpuCore() { return false; }

}  // namespace mkii::sim
