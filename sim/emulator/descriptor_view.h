// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The stopped target's data space and EEPROM as the emulator reaches them with the device
// descriptor the host gave it, not with its own knowledge of the part: on a board the unit has
// nothing else. A wrong descriptor gives wrong values, as it would there.
//
// What the public facts (the protocol note AVR067, the vendor's ATmega32 descriptor in a public
// USB capture) give is which fields exist and what they hold; how the unit uses them is not
// documented. Modelled, taking the case more dangerous for the user where the facts are silent:
// - the OCD register (offset 240, JTAG) or the debugWIRE data register (283) is the channel
//   every data-space byte travels through: at an address the part does not have there, every
//   read answers 0xFF and no write is carried out;
// - an I/O or extended I/O location is read only where the read mask has its bit (a cleared
//   bit answers 0x00 without touching the part, so a UDR is not popped) and written only where
//   the write mask has it; a shadowed location answers the copy of the last value written;
// - the emulator keeps the program's stack pointer while its own instruction sequences use the
//   stack, at the descriptor's SPL/SPH (I/O addresses): read there, it is the program's; the
//   register itself, where the descriptor does not name it, holds the emulator's working value
//   (two below, a return address pushed), and writes to it are lost;
// - EEPROM is reached through EECR at the descriptor's address (296, an I/O address): at an
//   address the part does not have there, reads answer 0xFF and writes do nothing.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "devices/device_profiles.h"
#include "sim/chip/target_model.h"

namespace mkii::sim {

using DescriptorBlock = std::array<uint8_t, kDeviceDescriptorBlockSize>;
// The emulator's copies of the shadowed locations: the last value written to each.
using ShadowCopies = std::map<uint32_t, uint8_t>;

class DescriptorView {
 public:
  DescriptorView(const DescriptorBlock& block, const DeviceProfile& part, bool debugWire, ShadowCopies& shadow)
      : block_(block), part_(part), debugWire_(debugWire), shadow_(shadow) {}

  std::vector<uint8_t> ReadData(const TargetModel& target, uint32_t address, uint32_t count) const;
  void WriteData(TargetModel& target, uint32_t address, std::span<const uint8_t> bytes);
  // Whether EEPROM reads and writes reach the part's EEPROM.
  bool EepromReachable() const;

 private:
  bool IsIo(uint32_t address) const;
  bool DebugRegisterRight() const;
  bool MaskBit(size_t ioOffset, size_t extOffset, uint32_t address) const;
  std::optional<uint8_t> ReadByte(const TargetModel& target, uint32_t address) const;

  const DescriptorBlock& block_;
  const DeviceProfile& part_;
  bool debugWire_;
  ShadowCopies& shadow_;
};

}  // namespace mkii::sim
