// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/emulator_mode.h"

#include <array>

#include "commands/parameters.h"

namespace mkii {

AgentStatus SetEmulatorMode(EmulatorMode mode) {
  const std::array<uint8_t, 1> value{static_cast<uint8_t>(mode)};
  return SetParameter(kParamEmulatorMode, value);
}

}  // namespace mkii
