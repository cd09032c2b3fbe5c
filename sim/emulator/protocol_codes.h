// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The emulator's public command, response, event, parameter and memory-type codes.
//
// Kept apart from the project's list of protocol facts (protocol/protocol_facts.h), which
// the host's command layer (commands/) takes its codes from, on purpose: the simulator is what the host side is tested
// against, so a code taken from one shared table would be wrong on both sides at once and every test would still pass.
// A test (tests/sim/protocol_codes_test.cpp) ties each code here to the list instead: when a fact turns out wrong, the
// list changes and that test names every place here that must follow.

#include <cstdint>

namespace mkii::sim {

// Commands (first body byte of a frame from the host).
inline constexpr uint8_t kCmndSignOff = 0x00;
inline constexpr uint8_t kCmndSignOn = 0x01;
inline constexpr uint8_t kCmndSetParameter = 0x02;
inline constexpr uint8_t kCmndGetParameter = 0x03;
inline constexpr uint8_t kCmndWriteMemory = 0x04;
inline constexpr uint8_t kCmndReadMemory = 0x05;
inline constexpr uint8_t kCmndWritePc = 0x06;
inline constexpr uint8_t kCmndReadPc = 0x07;
inline constexpr uint8_t kCmndGo = 0x08;
inline constexpr uint8_t kCmndSingleStep = 0x09;
inline constexpr uint8_t kCmndForcedStop = 0x0A;
inline constexpr uint8_t kCmndReset = 0x0B;
inline constexpr uint8_t kCmndSetDeviceDescriptor = 0x0C;
inline constexpr uint8_t kCmndSetBreak = 0x11;
inline constexpr uint8_t kCmndChipErase = 0x13;
inline constexpr uint8_t kCmndEnterProgMode = 0x14;
inline constexpr uint8_t kCmndLeaveProgMode = 0x15;
inline constexpr uint8_t kCmndClearBreak = 0x1A;
inline constexpr uint8_t kCmndRunToAddress = 0x1C;
inline constexpr uint8_t kCmndGetSync = 0x0F;        // debugWIRE: take up the target's speed
inline constexpr uint8_t kCmndRestoreTarget = 0x23;  // debugWIRE: leave it until the next power cycle
inline constexpr uint8_t kCmndIspPacket = 0x2F;      // ISP: carries one serial programming command

// Responses.
inline constexpr uint8_t kRspOk = 0x80;
inline constexpr uint8_t kRspParameter = 0x81;
inline constexpr uint8_t kRspMemory = 0x82;
inline constexpr uint8_t kRspPc = 0x84;
inline constexpr uint8_t kRspSignOn = 0x86;
inline constexpr uint8_t kRspSpiData = 0x88;  // the ISP packet's answer follows
inline constexpr uint8_t kRspFailed = 0xA0;
inline constexpr uint8_t kRspIllegalParameter = 0xA1;
inline constexpr uint8_t kRspIllegalMemoryType = 0xA2;
inline constexpr uint8_t kRspIllegalMemoryRange = 0xA3;
inline constexpr uint8_t kRspIllegalEmulatorMode = 0xA4;
inline constexpr uint8_t kRspIllegalMcuState = 0xA5;
inline constexpr uint8_t kRspIllegalValue = 0xA6;
inline constexpr uint8_t kRspIllegalBreakpoint = 0xA8;
inline constexpr uint8_t kRspIllegalJtagId = 0xA9;
inline constexpr uint8_t kRspIllegalCommand = 0xAA;
inline constexpr uint8_t kRspNoTargetPower = 0xAB;
inline constexpr uint8_t kRspDebugWireSyncFailed = 0xAC;

// Events (sent with sequence number 0xFFFF).
inline constexpr uint8_t kEvtBreak = 0xE0;

// Break causes carried by the break event.
// Reset flags: 1 stops at the reset vector, 2 runs on to the program entry point.
inline constexpr uint8_t kResetToEntryPoint = 0x02;
inline constexpr uint8_t kBreakCauseUnspecified = 0x00;  // stop, step, reset
inline constexpr uint8_t kBreakCauseProgram = 0x01;      // program breakpoint or run-to address
inline constexpr uint8_t kBreakCauseData = 0x02;         // data breakpoint

// Parameters.
inline constexpr uint8_t kParHwVersion = 0x01;            // 2 bytes, read-only: master, slave
inline constexpr uint8_t kParFwVersion = 0x02;            // 4 bytes, read-only: master minor, major, slave minor, major
inline constexpr uint8_t kParEmulatorMode = 0x03;         // 1 byte
inline constexpr uint8_t kParTargetVoltage = 0x06;        // 2 bytes, read-only, millivolts
inline constexpr uint8_t kParJtagClock = 0x07;            // 1 byte
inline constexpr uint8_t kParBreakCause = 0x08;           // 1 byte, read-only: cause of the last stop
inline constexpr uint8_t kParTimersRunning = 0x09;        // 1 byte, 0 or 1
inline constexpr uint8_t kParBreakOnChangeOfFlow = 0x0A;  // 1 byte, 0 or 1
inline constexpr uint8_t kParJtagId = 0x0E;               // 4 bytes, read-only
inline constexpr uint8_t kParMcuState = 0x1A;             // 1 byte, read-only (McuState)
inline constexpr uint8_t kParDaisyChain = 0x1B;           // 4 bytes: units before, after, bits before, after
inline constexpr uint8_t kParProgramEntryPoint = 0x1F;    // 4 bytes
inline constexpr uint8_t kParEnableIdrInRunMode = 0x23;   // 1 byte option
inline constexpr uint8_t kParResetOption = 0x29;          // 1 byte option, set around a reset

// Emulator modes (parameter 0x03).
inline constexpr uint8_t kModeDebugWire = 0x00;
inline constexpr uint8_t kModeJtag = 0x01;
inline constexpr uint8_t kModeUnknown = 0x02;
inline constexpr uint8_t kModeSpi = 0x03;

// MCU states (parameter 0x1A).
inline constexpr uint8_t kMcuStopped = 0x00;
inline constexpr uint8_t kMcuRunning = 0x01;
inline constexpr uint8_t kMcuProgramming = 0x02;

// Memory types of the read and write memory commands.
inline constexpr uint8_t kMemSram = 0x20;        // data space, registers at 0..31; debug mode
inline constexpr uint8_t kMemEeprom = 0x22;      // EEPROM bytes; debug mode
inline constexpr uint8_t kMemSpm = 0xA0;         // program memory (flash) bytes; debug mode
inline constexpr uint8_t kMemFlashPage = 0xB0;   // flash, whole pages; programming mode
inline constexpr uint8_t kMemEepromPage = 0xB1;  // EEPROM, whole pages; programming mode
inline constexpr uint8_t kMemFuseBits = 0xB2;    // 0 low, 1 high, 2 extended; programming mode
inline constexpr uint8_t kMemLockBits = 0xB3;    // one byte; programming mode
inline constexpr uint8_t kMemSignature = 0xB4;   // three bytes, read-only; programming mode
inline constexpr uint8_t kMemOsccal = 0xB5;      // calibration bytes, read-only; programming mode

// Breakpoints.
inline constexpr uint8_t kBreakTypeProgram = 0x01;
inline constexpr uint8_t kBreakTypeData = 0x02;
inline constexpr uint8_t kBreakModeRead = 0x00;
inline constexpr uint8_t kBreakModeWrite = 0x01;
inline constexpr uint8_t kBreakModeAccess = 0x02;
inline constexpr uint8_t kBreakModeProgram = 0x03;
inline constexpr uint8_t kHardwareBreakpointCount = 4;  // numbers 1 to 4; 0 = unnumbered program breakpoint

}  // namespace mkii::sim
