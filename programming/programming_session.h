// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One programming session with the emulator and its target: sign-on, JTAG mode, daisy
// chain, the part's device descriptor and programming mode, without the debug set-up of
// Connect (which rewrites the high fuse), so plain programming never changes the fuses.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/agent_status.h"
#include "devices/board_clock.h"
#include "devices/device_profiles.h"
#include "devices/fuse_bits.h"
#include "devices/jtag_clock.h"

namespace mkii {

// What the emulator tells about itself when signing on.
struct EmulatorIdentity {
  struct Processor {
    uint8_t bootLoader = 0;
    uint8_t firmwareMinor = 0;
    uint8_t firmwareMajor = 0;
    uint8_t hardware = 0;
  };
  uint8_t protocolVersion = 0;
  Processor master;
  Processor slave;
  std::string serialNumber;  // 12 hex digits
  std::string deviceId;      // "JTAGICE mkII"
};

// The JTAG clock for programming (settings in devices/jtag_clock.h). Programming over JTAG
// is limited by the part's maximum rated frequency, not by the clock it runs on, so the
// default is the emulator's fastest step: every part here is rated for 8 MHz or more.
inline constexpr uint32_t kDefaultJtagClockKhz = 6400;
inline constexpr uint32_t kSlowestJtagClockKhz = 21;
inline constexpr uint32_t kFastestJtagClockKhz = 6400;
// The setting for the fastest clock not above kHz (which must be at least the slowest).
uint8_t JtagClockSetting(uint32_t kHz);
uint32_t JtagClockKhz(uint8_t setting);

// The ISP clock (SCK) has the same steps; the part needs SCK high and low each at least 2 of
// its clocks (3 from 12 MHz on). The default, a quarter of 1 MHz, reaches a factory-fresh
// part to read its fuses; the session then goes as fast as the clock they name allows.
inline constexpr uint32_t kDefaultIspClockKhz = 250;

// How the tool that opens a session names its options and commands, for the advice in the
// session's messages; advice whose name is empty is left out.
struct ToolHints {
  std::string deviceOption;       // names the part ("--device")
  std::string forceOption;        // goes on past a signature of another part ("--force")
  std::string ispOption;          // works over ISP ("--isp")
  std::string ispClockOption;     // sets SCK ("--isp-clock")
  std::string targetClockOption;  // names the board's clock ("--target-clock")
  std::string eraseCommand;       // erases the chip ("mkii erase")
  std::string missingEmulator;    // what to check when no emulator answers
  std::string tool;               // before the lines the session prints ("mkii gdbserver")
};

struct SessionRequest {
  const DeviceProfile* device = nullptr;  // none: detect from the JTAG ID (ISP: the signature)
  bool force = false;                     // go on when the signature does not match the part
  uint32_t jtagClockKhz = kDefaultJtagClockKhz;
  std::function<void(const std::string&)> step;  // told each step of the session (-v)
  ProgrammingInterface via = ProgrammingInterface::Jtag;
  uint32_t ispClockKhz = kDefaultIspClockKhz;
  // Over ISP: once the fuses are read, SCK as fast as the part's clock allows (not when the
  // user set the ISP clock).
  bool raiseIspClock = true;
  // The board's clock, for a part whose fuses select a clock from the board (crystal,
  // external clock or RC): none when unknown.
  std::optional<uint32_t> targetClockHz{};
  // The board's clock named only as a crystal, its frequency not told.
  bool crystalOnBoard = false;
  ToolHints hints{};
};

// "failed with status 258 (a USB transfer failed)".
std::string DescribeStatus(AgentStatus status);
// Whether a write that failed with status may still have been carried out: its command went
// out, but the link failed before the answer came (a lost reply). Only an answer that refused
// it, or a request that never left, says that nothing was written; over ISP not even that: a
// page write whose poll never read the value back is refused after the write.
inline bool WriteMayHaveHappened(AgentStatus status, ProgrammingInterface via = ProgrammingInterface::Jtag) {
  return status == kStatusTransferFailed || (via == ProgrammingInterface::Isp && status == kStatusFailed);
}

class ProgrammingSession {
 public:
  // Opens the link and the session; throws a CliError saying which step failed.
  explicit ProgrammingSession(const SessionRequest& request);
  // Leaves programming mode, signs off and releases the link (quietly; see Close).
  ~ProgrammingSession();
  ProgrammingSession(const ProgrammingSession&) = delete;
  ProgrammingSession& operator=(const ProgrammingSession&) = delete;

  // Signs on to the emulator the environment picks, and off again.
  static EmulatorIdentity IdentifyEmulator();

  const DeviceProfile& Part() const { return *part_; }
  ProgrammingInterface Interface() const { return via_; }
  uint32_t IspClockKhz() const { return ispClockKhz_; }  // the SCK in use (ISP)
  // The board's clock as the request named it, for the lock-out guard; nothing when unnamed.
  std::optional<BoardClock> NamedBoardClock() const;
  bool PartDetected() const { return detected_; }
  const EmulatorIdentity& Emulator() const { return emulator_; }
  const std::array<uint8_t, 3>& Signature() const { return signature_; }
  uint32_t JtagId() const { return jtagId_; }  // 0 over ISP, which does not read it
  // Nothing when the emulator did not say.
  std::optional<uint16_t> TargetVoltageMv() const { return voltageMv_; }
  // Set when --force took the session past a signature that does not match the part.
  const std::optional<std::string>& SignatureWarning() const { return signatureWarning_; }
  // Set when parts with other signatures share the JTAG ID and the signature named the part.
  const std::optional<std::string>& DetectionNote() const { return detectionNote_; }
  // Set when the part did not follow the faster SCK its clock should allow.
  const std::optional<std::string>& IspClockWarning() const { return ispClockWarning_; }
  // Set when SCK stayed at the safe clock because the fuses select a clock from the board
  // and the request did not name it.
  const std::optional<std::string>& IspClockNote() const { return ispClockNote_; }

  // Leaves programming mode, resets the target and lets it run; Close then signs off.
  void ResetAndRun();
  // Leaves programming mode over JTAG, the target stopped, for what only debug mode reads
  // (the data space); the JTAG clock is set below a quarter of the target's clock.
  void EnterDebugMode();

  // Ends the session; throws when the target did not leave programming mode. A failed
  // sign-off is only worth a warning (returned), as every operation is already done.
  std::optional<std::string> Close();

 private:
  class Link;
  class ProgrammingMode;

  void Identify(const SessionRequest& request, const std::optional<std::array<uint8_t, 4>>& jtagId);
  void OpenIsp(const SessionRequest& request);
  void OpenIspAfterJtag(const SessionRequest& request);
  void IdentifyBySignature(const SessionRequest& request);
  void DecideSharedJtagId();
  void RaiseIspClock();
  std::optional<uint32_t> TargetClock(uint8_t lowFuse) const;
  void Step(const std::string& text) const {
    if (step_) step_(text);
  }
  void EnterWith(const DeviceProfile& part);
  void SetDebugClock(uint8_t lowFuse) const;
  std::string NamedPart() const;
  std::string SignatureAdvice() const;

  std::unique_ptr<Link> link_;             // released last
  std::unique_ptr<ProgrammingMode> mode_;  // left first
  EmulatorIdentity emulator_;
  const DeviceProfile* part_ = nullptr;
  bool detected_ = false;
  std::array<uint8_t, 3> signature_{};
  uint32_t jtagId_ = 0;
  ProgrammingInterface via_ = ProgrammingInterface::Jtag;
  uint32_t ispClockKhz_ = 0;
  uint8_t ispClockSetting_ = 0;
  std::optional<uint32_t> boardClockHz_;
  bool crystalOnBoard_ = false;
  std::optional<std::string> ispClockWarning_;
  std::optional<std::string> ispClockNote_;
  std::optional<uint16_t> voltageMv_;
  std::optional<std::string> signatureWarning_;
  std::optional<std::string> detectionNote_;
  std::function<void(const std::string&)> step_;
  ToolHints hints_;
};

}  // namespace mkii
