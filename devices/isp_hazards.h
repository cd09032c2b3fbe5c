// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The lock-out guard's knowledge of serial programming (ISP): the fuses that take the
// reset pin or the SPI interface from it, and the clock it needs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devices/device_profiles.h"
#include "devices/fuse_bits.h"

namespace mkii {

// RSTDISBL (ends ISP and debugWIRE alike) and DWEN (debugWIRE takes the reset pin) programmed
// by wanted; empty when neither. Whatever the interface, as ISP is the way back from both.
std::vector<std::string> ResetPinHazards(const PartBits& part, std::span<const uint8_t> wanted);

// What cuts an ISP run off the part: SPIEN unprogrammed, the reset pin taken, a clock the
// board may lack.
std::vector<std::string> IspFuseWriteHazards(const PartBits& part, std::span<const uint8_t> current,
                                             std::span<const uint8_t> wanted,
                                             const std::optional<BoardClock>& board = std::nullopt);

// A clock the new low fuse gives the part that the run's ISP clock (SCK, in Hz) cannot follow:
// ISP needs SCK at most a quarter of the target's clock. The text names the ISP clock that
// works (--isp-clock), or says that none of the emulator's does. Empty when it follows, or
// when the clock comes from the board and only the board knows its speed.
std::vector<std::string> IspClockHazards(const DeviceProfile& part, std::span<const uint8_t> wanted,
                                         uint32_t ispClockHz);

}  // namespace mkii
