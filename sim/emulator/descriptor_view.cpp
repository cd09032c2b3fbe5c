// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/emulator/descriptor_view.h"

namespace mkii::sim {
namespace {

constexpr uint32_t kFirstIo = 0x20;
constexpr uint32_t kFirstExtIo = 0x60;
constexpr uint32_t kLastExtIo = 0x1FF;
// The emulator's working stack pointer while it runs its own sequences: one return address below.
constexpr uint16_t kWorkingStackDepth = 2;

uint32_t DataAddressOfIo(uint8_t io) { return io == 0 ? 0 : kFirstIo + io; }

}  // namespace

// Registers and SRAM go straight through the debug register; I/O goes by the masks.
bool DescriptorView::IsIo(uint32_t address) const {
  const uint32_t sramStart = block_[descriptor_offset::kSramStart] | (block_[descriptor_offset::kSramStart + 1] << 8);
  return address >= kFirstIo && address <= kLastExtIo && address < sramStart;
}

bool DescriptorView::DebugRegisterRight() const {
  const uint8_t given = block_[debugWire_ ? descriptor_offset::kDwdrAddress : descriptor_offset::kIdrAddress];
  const uint8_t real = debugWire_ ? part_.dwdrIoAddress : part_.ocdrIoAddress;
  return real == 0 || given == real;  // a part whose register no source gives: not checked
}

bool DescriptorView::MaskBit(size_t ioOffset, size_t extOffset, uint32_t address) const {
  const uint32_t index = address < kFirstExtIo ? address - kFirstIo : address - kFirstExtIo;
  const size_t base = address < kFirstExtIo ? ioOffset : extOffset;
  return (block_[base + index / 8] >> (index % 8)) & 1;
}

bool DescriptorView::EepromReachable() const {
  const uint32_t given = block_[descriptor_offset::kEecrAddress] | (block_[descriptor_offset::kEecrAddress + 1] << 8);
  return DebugRegisterRight() && DataAddressOfIo(static_cast<uint8_t>(given)) == part_.eecrDataAddress && given < 0x40;
}

// nullopt: the chip's own byte.
std::optional<uint8_t> DescriptorView::ReadByte(const TargetModel& target, uint32_t address) const {
  namespace at = descriptor_offset;
  if (!IsIo(address)) return std::nullopt;
  const uint16_t sp = static_cast<uint16_t>(
      target.Read(TargetMemory::Data, part_.splDataAddress, 1)[0] |
      (part_.sphDataAddress ? target.Read(TargetMemory::Data, part_.sphDataAddress, 1)[0] << 8 : 0));
  const uint32_t givenSpl = DataAddressOfIo(block_[at::kSplAddress]);
  const uint32_t givenSph = DataAddressOfIo(block_[at::kSphAddress]);
  if (address == givenSpl) return static_cast<uint8_t>(sp);
  if (address == givenSph) return static_cast<uint8_t>(sp >> 8);
  const auto working = static_cast<uint16_t>(sp - kWorkingStackDepth);
  if (address == part_.splDataAddress) return static_cast<uint8_t>(working);
  if (part_.sphDataAddress != 0 && address == part_.sphDataAddress) return static_cast<uint8_t>(working >> 8);
  if (MaskBit(at::kReadIoShadow, at::kReadExtIoShadow, address)) {
    const auto copy = shadow_.find(address);
    return copy == shadow_.end() ? uint8_t{0} : copy->second;
  }
  if (!MaskBit(at::kReadIo, at::kReadExtIo, address)) return uint8_t{0};
  return std::nullopt;
}

std::vector<uint8_t> DescriptorView::ReadData(const TargetModel& target, uint32_t address, uint32_t count) const {
  if (!DebugRegisterRight()) return std::vector<uint8_t>(count, 0xFF);
  std::vector<uint8_t> bytes = target.Read(TargetMemory::Data, address, count);
  for (uint32_t i = 0; i < count; ++i) {
    if (const auto byte = ReadByte(target, address + i)) bytes[i] = *byte;
  }
  return bytes;
}

void DescriptorView::WriteData(TargetModel& target, uint32_t address, std::span<const uint8_t> bytes) {
  namespace at = descriptor_offset;
  if (!DebugRegisterRight()) return;
  const uint32_t givenSpl = DataAddressOfIo(block_[at::kSplAddress]);
  const uint32_t givenSph = DataAddressOfIo(block_[at::kSphAddress]);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint32_t at = address + static_cast<uint32_t>(i);
    const std::span<const uint8_t> byte = bytes.subspan(i, 1);
    if (!IsIo(at)) {
      target.Write(TargetMemory::Data, at, byte);
    } else if (at == givenSpl || (givenSph != 0 && at == givenSph)) {
      // The emulator's copy of the stack pointer, which it puts back before the target runs.
      const uint32_t real = at == givenSpl ? part_.splDataAddress : part_.sphDataAddress;
      if (real != 0) target.Write(TargetMemory::Data, real, byte);
    } else if (at == part_.splDataAddress || at == part_.sphDataAddress) {
      continue;  // the working stack pointer: the copy overwrites it before the target runs
    } else {
      if (MaskBit(at::kWriteIoShadow, at::kWriteExtIoShadow, at)) shadow_[at] = byte[0];
      if (MaskBit(at::kWriteIo, at::kWriteExtIo, at)) target.Write(TargetMemory::Data, at, byte);
    }
  }
}

}  // namespace mkii::sim
