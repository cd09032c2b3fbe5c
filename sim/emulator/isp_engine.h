// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The emulator's ISP (SPI) mode: the STK500-style serial programming commands that the ISP
// packet carries, carried out on the target model the way the part's serial programming
// interface does them for the packet's values (Atmel AVR068 gives each field's meaning). The
// part obeys only its own instructions (its device file's, as the datasheet's serial
// programming instruction set gives them); the emulator polls and waits as the packet says.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "devices/device_profiles.h"
#include "sim/chip/target_model.h"

namespace mkii::sim {

// The carried commands and their status byte.
inline constexpr uint8_t kIspLoadAddress = 0x06;
inline constexpr uint8_t kIspEnterProgMode = 0x10;
inline constexpr uint8_t kIspLeaveProgMode = 0x11;
inline constexpr uint8_t kIspChipErase = 0x12;
inline constexpr uint8_t kIspProgramFlash = 0x13;
inline constexpr uint8_t kIspReadFlash = 0x14;
inline constexpr uint8_t kIspProgramEeprom = 0x15;
inline constexpr uint8_t kIspReadEeprom = 0x16;
inline constexpr uint8_t kIspProgramFuse = 0x17;
inline constexpr uint8_t kIspReadFuse = 0x18;
inline constexpr uint8_t kIspProgramLock = 0x19;
inline constexpr uint8_t kIspReadLock = 0x1A;
inline constexpr uint8_t kIspReadSignature = 0x1B;
inline constexpr uint8_t kIspReadOsccal = 0x1C;

inline constexpr uint8_t kIspStatusOk = 0x00;
inline constexpr uint8_t kIspStatusTimeout = 0x80;  // a value poll never read the value written
inline constexpr uint8_t kIspStatusFailed = 0xC0;
inline constexpr uint8_t kIspStatusUnknown = 0xC9;

// What the part's serial interface can do at the moment of the command.
struct IspConditions {
  bool answers = true;  // the pins are the serial interface's (SPIEN, reset pin, clock)
  // SCK high and low each last the target clocks the part needs (devices/jtag_clock.h): a
  // faster SCK gets no echo of programming enable, and in programming mode it puts the part
  // out of step with the emulator until the next programming enable.
  bool sckFollowed = true;
  uint64_t sckHz = 0;       // for the shift time of realistic timing
  bool locked = false;      // lock mode 2 or 3: flash, EEPROM and fuses stay as they are
  bool unreadable = false;  // lock mode 3: flash and EEPROM read back as 0xFF
};

struct IspResult {
  std::vector<uint8_t> answer;
  std::chrono::microseconds busy{0};  // the part's write times and the SCK shift time
  bool changed = false;               // non-volatile memory written
  bool left = false;                  // programming mode ended: the fuses take effect
};

// The part's chip erase, which the emulator's own command and the ISP packet both reach:
// flash and the lock bits back to 0xFF, and EEPROM too unless EESAVE is programmed.
void EraseChip(TargetModel& target, const DeviceProfile& profile);

class IspEngine {
 public:
  IspEngine(TargetModel& target, const DeviceProfile& profile) : target_(target), profile_(profile) {}

  IspResult Handle(std::span<const uint8_t> command, const IspConditions& conditions);
  bool Programming() const { return programming_; }
  // An emulator boot or a mode change: reset released, nothing loaded.
  void Reset() {
    programming_ = false;
    inStep_ = true;
    address_ = 0;
    extendedPending_ = false;
    extendedByte_ = 0;
  }

 private:
  IspResult EnterProgrammingMode(std::span<const uint8_t> args, const IspConditions& conditions);
  IspResult ChipErase();
  IspResult ProgramFlash(std::span<const uint8_t> args, const IspConditions& conditions);
  void WriteFlashPage(uint32_t start, std::span<const uint8_t> data, IspResult& result);
  IspResult ReadFlash(std::span<const uint8_t> args, const IspConditions& conditions);
  IspResult ProgramEeprom(std::span<const uint8_t> args, const IspConditions& conditions);
  IspResult ReadEeprom(std::span<const uint8_t> args, const IspConditions& conditions);
  IspResult ProgramFuseOrLock(uint8_t id, std::span<const uint8_t> args, const IspConditions& conditions);
  IspResult ReadByte(uint8_t id, std::span<const uint8_t> args);
  void TakeExtendedAddress();
  uint32_t FlashByteAddress(uint32_t offset) const;
  IspResult OutOfStep(uint8_t id, std::span<const uint8_t> args, const IspConditions& conditions) const;
  // How the program command's wait ends: OK, or a time-out where a value poll never reads
  // the data written back from the memory.
  uint8_t WaitStatus(uint8_t mode, std::span<const uint8_t> args, TargetMemory memory, uint32_t start,
                     std::span<const uint8_t> data) const;

  TargetModel& target_;
  const DeviceProfile& profile_;
  bool programming_ = false;
  bool inStep_ = true;            // the part decodes what the emulator shifts in
  uint32_t address_ = 0;          // the emulator's count: flash words, EEPROM bytes
  bool extendedPending_ = false;  // a load address asked for the extended address
  uint8_t extendedByte_ = 0;      // the part's extended address byte
};

}  // namespace mkii::sim
