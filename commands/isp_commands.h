// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The emulator in its ISP (SPI) mode: one command, the ISP packet (0x2F), carries one of the
// STK500-style serial programming commands; the emulator answers with its SPI data (0x88)
// followed by that command's answer. One function per carried command, each one exchange.
//
// Results: 0; 256 without a device; 258 when a transfer failed (reported as on every memory
// command); 9 when the emulator or the target refused (a failure code, or an ISP status other
// than OK, which outcome then holds). A refusal leaves the target as it was.

#include <cstdint>
#include <span>
#include <vector>

#include "commands/agent_status.h"
#include "devices/device_profiles.h"
#include "protocol/protocol_facts.h"

namespace mkii {

inline constexpr uint8_t kCmdIspPacket = protocol::kCmdIspPacket.Byte();
inline constexpr uint8_t kRspSpiData = protocol::kRspSpiData.Byte();

// The carried commands and their status byte.
namespace isp {
inline constexpr uint8_t kLoadAddress = protocol::kIspLoadAddress.Byte();
inline constexpr uint8_t kEnterProgrammingMode = protocol::kIspEnterProgMode.Byte();
inline constexpr uint8_t kLeaveProgrammingMode = protocol::kIspLeaveProgMode.Byte();
inline constexpr uint8_t kChipErase = protocol::kIspChipErase.Byte();
inline constexpr uint8_t kProgramFlash = protocol::kIspProgramFlash.Byte();
inline constexpr uint8_t kReadFlash = protocol::kIspReadFlash.Byte();
inline constexpr uint8_t kProgramEeprom = protocol::kIspProgramEeprom.Byte();
inline constexpr uint8_t kReadEeprom = protocol::kIspReadEeprom.Byte();
inline constexpr uint8_t kProgramFuse = protocol::kIspProgramFuse.Byte();
inline constexpr uint8_t kReadFuse = protocol::kIspReadFuse.Byte();
inline constexpr uint8_t kProgramLock = protocol::kIspProgramLock.Byte();
inline constexpr uint8_t kReadLock = protocol::kIspReadLock.Byte();
inline constexpr uint8_t kReadSignature = protocol::kIspReadSignature.Byte();
inline constexpr uint8_t kReadOsccal = protocol::kIspReadOsccal.Byte();

inline constexpr uint8_t kStatusOk = protocol::kIspStatusOk.Byte();
inline constexpr uint8_t kStatusTimeout = protocol::kIspStatusTimeout.Byte();  // the target did not answer in time
inline constexpr uint8_t kStatusReadyBusyTimeout =
    protocol::kIspStatusReadyBusyTimeout.Byte();                             // a write did not finish in time
inline constexpr uint8_t kStatusFailed = protocol::kIspStatusFailed.Byte();  // e.g. no echo of programming enable
inline constexpr uint8_t kStatusUnknownCommand = protocol::kIspStatusUnknownCommand.Byte();

// The load-address bit that has the extended address (flash above 64 K words) sent first.
inline constexpr uint32_t kExtendedAddress = 0x80000000u;

// Bytes one program or read command moves at most: the largest flash page.
inline constexpr size_t kMaxBlock = 256;
}  // namespace isp

// The SCK the emulator drives: the clock parameter (0x07), coded as for JTAG (5.35 MHz
// divided by the setting). The target needs SCK below a quarter of its own clock.
inline constexpr uint8_t kIspClockFactoryPart = 22;  // 243 kHz, for a part at 1 MHz
AgentStatus IspSetClock(uint8_t setting);

// What the packets carry for the part: its device file's serial programming values
// (delays, polling, mode bytes, instructions, answer indexes).
using IspTiming = IspParameters;
// The part's values. A part without ISP has the default part's, whose programming enable and
// reads every part shares: what detection sends before it knows the part.
const IspTiming& IspTimingFor(const DeviceProfile& part);

// What the emulator answered when it refused: its response code (kRspSpiData when the
// packet went through) and the carried command's status.
struct IspOutcome {
  uint8_t response = 0;
  uint8_t status = isp::kStatusOk;
};

// The target's serial programming enable: reset held low, then the programming-enable
// instruction until the part echoes it. Refused (status failed) when the part does not
// answer: SPIEN unprogrammed, RSTDISBL or DWEN programmed, no clock, an SCK too fast.
AgentStatus IspEnterProgrammingMode(const IspTiming& timing, IspOutcome* outcome = nullptr);
// Releases reset: the fuses written take effect.
AgentStatus IspLeaveProgrammingMode(IspOutcome* outcome = nullptr);
AgentStatus IspChipErase(const IspTiming& timing, IspOutcome* outcome = nullptr);

// Where the next flash (word address) or EEPROM (byte address) command starts; the
// commands advance it. With isp::kExtendedAddress the extended address is sent first.
AgentStatus IspLoadAddress(uint32_t address, IspOutcome* outcome = nullptr);
// The same, sent only where it is needed: where the emulator's count, which every flash and
// EEPROM command advances, does not already stand at the address, and where the part's
// extended address byte (bits 16 to 23 of a word address with isp::kExtendedAddress) must
// change. Programming enable, leaving it and any failed exchange forget what was loaded.
AgentStatus IspSeekAddress(uint32_t address, IspOutcome* outcome = nullptr);

// One flash page at the loaded address: loaded into the page buffer, then written. 1 to
// isp::kMaxBlock bytes, an even count; anything else gives 9 and sends nothing.
AgentStatus IspProgramFlash(std::span<const uint8_t> page, const IspTiming& timing, IspOutcome* outcome = nullptr);
// 1 to isp::kMaxBlock bytes from the loaded address.
AgentStatus IspReadFlash(std::span<uint8_t> destination, IspOutcome* outcome = nullptr);
// EEPROM bytes from the loaded address (1 to isp::kMaxBlock): on a part that writes EEPROM
// by pages, at most one page (IspEepromBlock), which is then written.
AgentStatus IspProgramEeprom(std::span<const uint8_t> data, const IspTiming& timing, IspOutcome* outcome = nullptr);
// The most EEPROM bytes one program command takes from a byte address: to its page's end where
// the part writes by pages.
size_t IspEepromBlock(const DeviceProfile& part, uint32_t address);
AgentStatus IspReadEeprom(std::span<uint8_t> destination, IspOutcome* outcome = nullptr);

// Fuse bytes: 0 low, 1 high, 2 extended; another index gives 9 and sends nothing.
AgentStatus IspProgramFuse(uint8_t fuse, uint8_t value, IspOutcome* outcome = nullptr);
AgentStatus IspReadFuse(const IspTiming& timing, uint8_t fuse, uint8_t& value, IspOutcome* outcome = nullptr);
AgentStatus IspProgramLock(uint8_t value, IspOutcome* outcome = nullptr);
AgentStatus IspReadLock(const IspTiming& timing, uint8_t& value, IspOutcome* outcome = nullptr);
// Signature bytes 0 to 2; calibration bytes 0 to 3.
AgentStatus IspReadSignature(const IspTiming& timing, uint8_t index, uint8_t& value, IspOutcome* outcome = nullptr);
AgentStatus IspReadOsccal(const IspTiming& timing, uint8_t index, uint8_t& value, IspOutcome* outcome = nullptr);

// One ISP packet: the carried command, and its answer of exactly answerSize bytes, which
// must repeat the command's id and carry status OK (and, when endsWithStatus, end with a
// second OK status).
AgentStatus ExchangeIspPacket(std::span<const uint8_t> command, size_t answerSize, bool endsWithStatus,
                              std::vector<uint8_t>& answer, IspOutcome* outcome = nullptr);

}  // namespace mkii
