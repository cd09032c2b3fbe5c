// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Every fact of the emulator's protocol that this project relies on, each with how we know
// it: a named public source, the public USB capture of a real unit, or an assumption (and
// why). This folder sits below every other one (it includes nothing of the project), so the
// frame, the command layer and the device tables take their values from here; the
// simulator keeps a table of its own on purpose and a test ties it to this one. A fact that
// turns out wrong is changed here, once; `mkii doctor` checks the assumed ones on a real unit.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

namespace mkii::protocol {

enum class Basis : uint8_t {
  Source,   // a named public document says so
  Capture,  // the public USB capture of the vendor's IDE with a real unit shows it
  Assumed,  // neither: what the field knows, unconfirmed; evidence says why we hold it
};

enum class Group : uint8_t { Frame, Command, Response, Event, Parameter, Mode, Encoding, MemoryType, Isp, Timing };

struct Fact {
  std::string_view name;
  Group group;
  uint32_t value;  // the code or id; for an encoding or a time, the number named
  uint8_t size;    // bytes on the wire (a parameter's value, a field); 0 where it has none
  Basis basis;
  std::string_view evidence;  // the source, or why it is assumed

  // The value as one byte; a fact that does not fit does not compile where it is used so.
  constexpr uint8_t Byte() const { return value <= 0xFF ? static_cast<uint8_t>(value) : throw std::logic_error(""); }
};

// The evidence texts, shared.
inline constexpr std::string_view kNote = "protocol note AVR067 (JTAGICE mkII communication protocol)";
inline constexpr std::string_view kCapture = "public USB capture of the vendor's IDE, firmware 4.33, ATmega32";
inline constexpr std::string_view kStk500 = "protocol note AVR068 (STK500 communication protocol)";
inline constexpr std::string_view kNoSourceIsp =
    "no public source found; the emulator's ISP mode as the field knows it, never seen on a real unit here";
inline constexpr std::string_view kNoSourceDebugWire =
    "no public source found; the emulator's debugWIRE mode as the field knows it, never seen on a real unit here";

// --- The frame ------------------------------------------------------------------------
inline constexpr Fact kFrameStart{"start byte", Group::Frame, 0x1B, 1, Basis::Source, kNote};
inline constexpr Fact kFrameToken{"token byte (after sequence and size)", Group::Frame, 0x0E, 1, Basis::Source, kNote};
inline constexpr Fact kFrameHeader{
    "header: start, sequence (2), body size (4), token", Group::Frame, 8, 8, Basis::Source, kNote};
inline constexpr Fact kCrcStart{
    "CRC-16 (reflected CCITT) start value, over header and body", Group::Frame, 0xFFFF, 2, Basis::Source, kNote};
inline constexpr Fact kEventSequence{"sequence number of events", Group::Frame, 0xFFFF, 2, Basis::Source, kNote};

// --- Commands (first body byte from the host) -----------------------------------------
inline constexpr Fact kCmdSignOff{"sign off", Group::Command, 0x00, 1, Basis::Source, kNote};
inline constexpr Fact kCmdSignOn{"sign on", Group::Command, 0x01, 1, Basis::Capture, kCapture};
inline constexpr Fact kCmdSetParameter{"set parameter", Group::Command, 0x02, 1, Basis::Capture, kCapture};
inline constexpr Fact kCmdGetParameter{"get parameter", Group::Command, 0x03, 1, Basis::Capture, kCapture};
inline constexpr Fact kCmdWriteMemory{"write memory", Group::Command, 0x04, 1, Basis::Source, kNote};
inline constexpr Fact kCmdReadMemory{"read memory", Group::Command, 0x05, 1, Basis::Source, kNote};
inline constexpr Fact kCmdWritePc{"write program counter", Group::Command, 0x06, 1, Basis::Source, kNote};
inline constexpr Fact kCmdReadPc{"read program counter", Group::Command, 0x07, 1, Basis::Source, kNote};
inline constexpr Fact kCmdGo{"go", Group::Command, 0x08, 1, Basis::Source, kNote};
inline constexpr Fact kCmdSingleStep{"single step", Group::Command, 0x09, 1, Basis::Source, kNote};
inline constexpr Fact kCmdForcedStop{"forced stop", Group::Command, 0x0A, 1, Basis::Source, kNote};
inline constexpr Fact kCmdReset{"reset", Group::Command, 0x0B, 1, Basis::Capture, kCapture};
inline constexpr Fact kCmdSetDeviceDescriptor{"set device descriptor", Group::Command, 0x0C, 1,
                                              Basis::Capture,          kCapture};
inline constexpr Fact kCmdSetBreakpoint{"set breakpoint", Group::Command, 0x11, 1, Basis::Source, kNote};
inline constexpr Fact kCmdChipErase{"chip erase", Group::Command, 0x13, 1, Basis::Source, kNote};
inline constexpr Fact kCmdEnterProgMode{"enter programming mode", Group::Command, 0x14, 1, Basis::Capture, kCapture};
inline constexpr Fact kCmdLeaveProgMode{"leave programming mode", Group::Command, 0x15, 1, Basis::Capture, kCapture};
inline constexpr Fact kCmdClearBreakpoint{"clear breakpoint", Group::Command, 0x1A, 1, Basis::Source, kNote};
inline constexpr Fact kCmdRunToAddress{"run to address", Group::Command, 0x1C, 1, Basis::Source, kNote};
inline constexpr Fact kCmdGetSync{"debugWIRE get sync", Group::Command, 0x0F, 1, Basis::Assumed, kNoSourceDebugWire};
inline constexpr Fact kCmdRestoreTarget{"debugWIRE restore target (leave debugWIRE until a power cycle)",
                                        Group::Command,
                                        0x23,
                                        1,
                                        Basis::Assumed,
                                        kNoSourceDebugWire};
inline constexpr Fact kCmdIspPacket{
    "ISP packet (carries one STK500 ISP command)", Group::Command, 0x2F, 1, Basis::Assumed, kNoSourceIsp};

// --- Responses (first body byte from the emulator) ------------------------------------
inline constexpr Fact kRspOk{"OK", Group::Response, 0x80, 1, Basis::Capture, kCapture};
inline constexpr Fact kRspParameter{"parameter value follows", Group::Response, 0x81, 1, Basis::Capture, kCapture};
inline constexpr Fact kRspMemory{"memory contents follow", Group::Response, 0x82, 1, Basis::Source, kNote};
inline constexpr Fact kRspPc{"program counter follows (4 bytes)", Group::Response, 0x84, 1, Basis::Source, kNote};
inline constexpr Fact kRspSignOn{"sign-on information follows", Group::Response, 0x86, 1, Basis::Capture, kCapture};
inline constexpr Fact kRspSpiData{"ISP answer follows", Group::Response, 0x88, 1, Basis::Assumed, kNoSourceIsp};
inline constexpr Fact kRspFailed{"failed", Group::Response, 0xA0, 1, Basis::Source, kNote};
inline constexpr Fact kRspIllegalParameter{"illegal parameter", Group::Response, 0xA1, 1, Basis::Source, kNote};
inline constexpr Fact kRspIllegalMemoryType{"illegal memory type", Group::Response, 0xA2, 1, Basis::Source, kNote};
inline constexpr Fact kRspIllegalMemoryRange{"illegal memory range", Group::Response, 0xA3, 1, Basis::Source, kNote};
inline constexpr Fact kRspIllegalEmulatorMode{"illegal emulator mode", Group::Response, 0xA4, 1, Basis::Source, kNote};
inline constexpr Fact kRspIllegalMcuState{"illegal MCU state", Group::Response, 0xA5, 1, Basis::Source, kNote};
inline constexpr Fact kRspIllegalValue{"illegal value", Group::Response, 0xA6, 1, Basis::Source, kNote};
inline constexpr Fact kRspIllegalBreakpoint{"illegal breakpoint", Group::Response, 0xA8, 1, Basis::Source, kNote};
inline constexpr Fact kRspIllegalJtagId{"illegal JTAG ID", Group::Response, 0xA9, 1, Basis::Source, kNote};
inline constexpr Fact kRspIllegalCommand{"illegal command", Group::Response, 0xAA, 1, Basis::Source, kNote};
inline constexpr Fact kRspNoTargetPower{"no target power", Group::Response, 0xAB, 1, Basis::Source, kNote};
inline constexpr Fact kRspDebugWireSyncFailed{"debugWIRE sync failed", Group::Response,   0xAC, 1,
                                              Basis::Assumed,          kNoSourceDebugWire};

// The sign-on answer: the code, then 15 bytes (protocol version; boot loader, firmware
// minor and major, hardware of the master and then the slave processor; a 6-byte serial
// number), then the device identification text with its terminating zero.
inline constexpr Fact kSignOnHeader{"sign-on answer: code and 15 identification bytes before the text",
                                    Group::Response,
                                    16,
                                    16,
                                    Basis::Capture,
                                    kCapture};
inline constexpr Fact kSignOnSerialOffset{
    "sign-on answer: 6-byte serial number at body offset 10", Group::Response, 10, 6, Basis::Capture, kCapture};

// --- Events ---------------------------------------------------------------------------
inline constexpr Fact kEvtBreak{
    "break event: code, program counter (4, words), cause (1)", Group::Event, 0xE0, 6, Basis::Capture, kCapture};
// The break causes (in the event and parameter 0x08): the host reads only the event's code.
inline constexpr std::string_view kNoSourceBreakCause =
    "no public source found; the host never reads the cause, only the simulator reports it";
inline constexpr Fact kBreakCauseUnspecified{
    "break cause: a stop, a step or a reset", Group::Event, 0x00, 1, Basis::Assumed, kNoSourceBreakCause};
inline constexpr Fact kBreakCauseProgram{
    "break cause: a program breakpoint or run-to address", Group::Event, 0x01, 1, Basis::Assumed, kNoSourceBreakCause};
inline constexpr Fact kBreakCauseData{
    "break cause: a data breakpoint", Group::Event, 0x02, 1, Basis::Assumed, kNoSourceBreakCause};

// --- Parameters: id and value width -----------------------------------------------------
inline constexpr Fact kParHwVersion{
    "hardware version (master, slave)", Group::Parameter, 0x01, 2, Basis::Source, kNote};
inline constexpr Fact kParFwVersion{
    "firmware version (master minor, major; slave minor, major)", Group::Parameter, 0x02, 4, Basis::Source, kNote};
inline constexpr Fact kParEmulatorMode{"emulator mode", Group::Parameter, 0x03, 1, Basis::Capture, kCapture};
inline constexpr Fact kParTargetVoltage{"target voltage, millivolts", Group::Parameter, 0x06, 2, Basis::Source, kNote};
inline constexpr Fact kParJtagClock{"JTAG clock setting", Group::Parameter, 0x07, 1, Basis::Capture, kCapture};
inline constexpr Fact kParBreakCause{"cause of the last stop", Group::Parameter, 0x08, 1, Basis::Source, kNote};
inline constexpr Fact kParTimersRunning{
    "timers running while stopped", Group::Parameter, 0x09, 1, Basis::Source, kNote};
inline constexpr Fact kParBreakOnChangeOfFlow{
    "break on change of flow", Group::Parameter, 0x0A, 1, Basis::Source, kNote};
inline constexpr Fact kParJtagId{"the target's JTAG ID", Group::Parameter, 0x0E, 4, Basis::Source, kNote};
inline constexpr Fact kParMcuState{"MCU state", Group::Parameter, 0x1A, 1, Basis::Source, kNote};
inline constexpr Fact kParDaisyChain{
    "JTAG daisy chain: units before, after, bits before, after", Group::Parameter, 0x1B, 4, Basis::Source, kNote};
inline constexpr Fact kParProgramEntryPoint{"program entry point", Group::Parameter, 0x1F, 4, Basis::Source, kNote};
inline constexpr Fact kParEnableIdrInRunMode{
    "option cleared at connect (IDR in run mode)", Group::Parameter, 0x23, 1, Basis::Source, kNote};
inline constexpr Fact kParResetOption{"option set around a reset", Group::Parameter, 0x29, 1, Basis::Source, kNote};

// MCU states (parameter 0x1A): the note names three states in this order, not their numbers.
inline constexpr Fact kMcuStopped{"MCU state (parameter 0x1A) stopped",
                                  Group::Encoding,
                                  0,
                                  1,
                                  Basis::Assumed,
                                  "the note lists stopped, running, programming; the numbers 0 to 2 are assumed"};
inline constexpr Fact kMcuRunning{
    "MCU state (parameter 0x1A) running", Group::Encoding, 1, 1, Basis::Assumed, kMcuStopped.evidence};
inline constexpr Fact kMcuProgramming{
    "MCU state (parameter 0x1A) programming", Group::Encoding, 2, 1, Basis::Assumed, kMcuStopped.evidence};

// --- Emulator modes (parameter 0x03) ----------------------------------------------------
inline constexpr Fact kModeDebugWire{"debugWIRE", Group::Mode, 0x00, 1, Basis::Assumed, kNoSourceDebugWire};
inline constexpr Fact kModeJtag{"JTAG", Group::Mode, 0x01, 1, Basis::Capture, kCapture};
inline constexpr Fact kModeUnknown{"before a host chose one",
                                   Group::Mode,
                                   0x02,
                                   1,
                                   Basis::Assumed,
                                   "no public source found; what the field says a fresh emulator reports"};
inline constexpr Fact kModeSpi{"ISP (SPI)", Group::Mode, 0x03, 1, Basis::Assumed, kNoSourceIsp};

// --- Encodings --------------------------------------------------------------------------
// The JTAG clock (parameter 0x07): 0 is 6.4 MHz, 1 is 2.8 MHz, 2 to 255 are 5.35 MHz / setting.
inline constexpr Fact kJtagClockDebugSetting{
    "JTAG clock setting the vendor's IDE debugs with", Group::Encoding, 5, 1, Basis::Capture, kCapture};
inline constexpr Fact kJtagClockSetting0Hz{"JTAG clock at setting 0, Hz",
                                           Group::Encoding,
                                           6400000,
                                           1,
                                           Basis::Assumed,
                                           "no public source found; the note gives the parameter and its width only"};
inline constexpr Fact kJtagClockSetting1Hz{"JTAG clock at setting 1, Hz", Group::Encoding, 2800000, 1, Basis::Assumed,
                                           kJtagClockSetting0Hz.evidence};
inline constexpr Fact kJtagClockDividendHz{"JTAG clock at settings 2 to 255: this many Hz / setting",
                                           Group::Encoding,
                                           5350000,
                                           1,
                                           Basis::Assumed,
                                           kJtagClockSetting0Hz.evidence};
inline constexpr Fact kIspClockParameter{"ISP clock (SCK) set through parameter 0x07, coded as the JTAG clock",
                                         Group::Encoding,
                                         0x07,
                                         1,
                                         Basis::Assumed,
                                         kNoSourceIsp};
inline constexpr Fact kLittleEndian{"multi-byte fields are little-endian", Group::Encoding, 0, 0, Basis::Source, kNote};
inline constexpr Fact kDeviceDescriptorSize{
    "device descriptor body (after the command byte)", Group::Encoding, 296, 0, Basis::Source, kNote};
inline constexpr Fact kProgramCounterInWords{
    "program counter and breakpoint addresses count words", Group::Encoding, 2, 4, Basis::Source, kNote};
inline constexpr Fact kMemoryAddressInBytes{
    "memory command addresses count bytes within the memory type", Group::Encoding, 1, 4, Basis::Source, kNote};

// --- Memory types of the memory commands --------------------------------------------------
inline constexpr Fact kMemSram{"data space (registers at 0 to 31)", Group::MemoryType, 0x20, 1, Basis::Source, kNote};
inline constexpr Fact kMemEeprom{"EEPROM bytes (debugging)", Group::MemoryType, 0x22, 1, Basis::Source, kNote};
inline constexpr Fact kMemSpm{"program memory bytes (debugging)", Group::MemoryType, 0xA0, 1, Basis::Source, kNote};
inline constexpr Fact kMemFlashPage{"flash pages (programming)", Group::MemoryType, 0xB0, 1, Basis::Source, kNote};
inline constexpr Fact kMemEepromPage{"EEPROM pages (programming)", Group::MemoryType, 0xB1, 1, Basis::Source, kNote};
inline constexpr Fact kMemFuseBits{"fuse bytes", Group::MemoryType, 0xB2, 1, Basis::Source, kNote};
inline constexpr Fact kMemLockBits{"lock byte", Group::MemoryType, 0xB3, 1, Basis::Source, kNote};
inline constexpr Fact kMemSignature{"signature bytes", Group::MemoryType, 0xB4, 1, Basis::Source, kNote};
inline constexpr Fact kMemOsccal{"calibration bytes", Group::MemoryType, 0xB5, 1, Basis::Source, kNote};

// --- The ISP packet ---------------------------------------------------------------------
inline constexpr Fact kIspAnswerLength{"the ISP packet's answer length, 16 bits little-endian after the code",
                                       Group::Isp,
                                       2,
                                       2,
                                       Basis::Assumed,
                                       kNoSourceIsp};
// The carried commands and statuses are the STK500's ISP commands; that the emulator
// carries them unchanged rests on the ISP packet above.
inline constexpr Fact kIspLoadAddress{"load address", Group::Isp, 0x06, 1, Basis::Source, kStk500};
inline constexpr Fact kIspEnterProgMode{"enter programming mode", Group::Isp, 0x10, 1, Basis::Source, kStk500};
inline constexpr Fact kIspLeaveProgMode{"leave programming mode", Group::Isp, 0x11, 1, Basis::Source, kStk500};
inline constexpr Fact kIspChipErase{"chip erase", Group::Isp, 0x12, 1, Basis::Source, kStk500};
inline constexpr Fact kIspProgramFlash{"program flash", Group::Isp, 0x13, 1, Basis::Source, kStk500};
inline constexpr Fact kIspReadFlash{"read flash", Group::Isp, 0x14, 1, Basis::Source, kStk500};
inline constexpr Fact kIspProgramEeprom{"program EEPROM", Group::Isp, 0x15, 1, Basis::Source, kStk500};
inline constexpr Fact kIspReadEeprom{"read EEPROM", Group::Isp, 0x16, 1, Basis::Source, kStk500};
inline constexpr Fact kIspProgramFuse{"program fuse", Group::Isp, 0x17, 1, Basis::Source, kStk500};
inline constexpr Fact kIspReadFuse{"read fuse", Group::Isp, 0x18, 1, Basis::Source, kStk500};
inline constexpr Fact kIspProgramLock{"program lock", Group::Isp, 0x19, 1, Basis::Source, kStk500};
inline constexpr Fact kIspReadLock{"read lock", Group::Isp, 0x1A, 1, Basis::Source, kStk500};
inline constexpr Fact kIspReadSignature{"read signature byte", Group::Isp, 0x1B, 1, Basis::Source, kStk500};
inline constexpr Fact kIspReadOsccal{"read calibration byte", Group::Isp, 0x1C, 1, Basis::Source, kStk500};
inline constexpr Fact kIspStatusOk{"status OK", Group::Isp, 0x00, 1, Basis::Source, kStk500};
inline constexpr Fact kIspStatusTimeout{
    "status: the target did not answer in time", Group::Isp, 0x80, 1, Basis::Source, kStk500};
inline constexpr Fact kIspStatusReadyBusyTimeout{
    "status: a write did not finish in time", Group::Isp, 0x81, 1, Basis::Source, kStk500};
inline constexpr Fact kIspStatusFailed{"status: failed", Group::Isp, 0xC0, 1, Basis::Source, kStk500};
inline constexpr Fact kIspStatusUnknownCommand{"status: unknown command", Group::Isp, 0xC9, 1, Basis::Source, kStk500};

// --- Timing: the capture's times of a real unit -----------------------------------------
inline constexpr Fact kEnterProgModeTimeUs{
    "entering programming mode takes, microseconds", Group::Timing, 66000, 0, Basis::Capture, kCapture};
inline constexpr Fact kSetDeviceDescriptorTimeUs{
    "taking a device descriptor takes, microseconds", Group::Timing, 90000, 0, Basis::Capture, kCapture};
inline constexpr Fact kResetToEntryTimeUs{"a reset to the entry point until its break event, microseconds",
                                          Group::Timing,
                                          107000,
                                          0,
                                          Basis::Capture,
                                          kCapture};

// Every fact above, in the order of this file.
std::span<const Fact* const> AllFacts();

std::string_view BasisName(Basis basis);  // "source", "capture", "assumed"
std::string_view GroupName(Group group);

}  // namespace mkii::protocol
