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
#include "devices/device_profiles.h"

namespace mkii::cli {

// Why no emulator may be found, and where the README tells what to do: the udev rule on
// Linux, the WinUSB binding on Windows.
#ifdef _WIN32
inline constexpr char kNoEmulatorFound[] =
    "no JTAGICE mkII found (is it plugged in, and bound to WinUSB? see \"Windows\" in the README)";
#else
inline constexpr char kNoEmulatorFound[] =
    "no JTAGICE mkII found (is it plugged in, and may this user open it? see the udev rule in tools/udev)";
#endif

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

// The emulator's JTAG clock: one byte, 0 for 6.4 MHz, 1 for 2.8 MHz, else 5.35 MHz divided by
// the byte (2 to 255, about 2.7 MHz down to 21 kHz). The target needs it at most a quarter of
// its own clock: a factory-fresh part runs at 1 MHz, hence the default.
inline constexpr uint32_t kDefaultJtagClockKhz = 250;
inline constexpr uint32_t kSlowestJtagClockKhz = 21;
// The setting for the fastest clock not above kHz (which must be at least the slowest).
uint8_t JtagClockSetting(uint32_t kHz);
uint32_t JtagClockKhz(uint8_t setting);

struct SessionRequest {
  const DeviceProfile* device = nullptr;  // none: detect from the JTAG ID and the signature
  bool force = false;                     // go on when the signature does not match the part
  uint32_t jtagClockKhz = kDefaultJtagClockKhz;
  std::function<void(const std::string&)> step;  // told each step of the session (-v)
};

// "failed with status 258 (a USB transfer failed)".
std::string DescribeStatus(AgentStatus status);
// Whether a write that failed with status may still have been carried out: its command went
// out, but the link failed before the answer came (a lost reply). Only an answer that refused
// it, or a request that never left, says that nothing was written.
inline bool WriteMayHaveHappened(AgentStatus status) { return status == kStatusTransferFailed; }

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
  bool PartDetected() const { return detected_; }
  const EmulatorIdentity& Emulator() const { return emulator_; }
  const std::array<uint8_t, 3>& Signature() const { return signature_; }
  uint32_t JtagId() const { return jtagId_; }
  // Nothing when the emulator did not say.
  std::optional<uint16_t> TargetVoltageMv() const { return voltageMv_; }
  // Set when --force took the session past a signature that does not match the part.
  const std::optional<std::string>& SignatureWarning() const { return signatureWarning_; }

  // Ends the session; throws when the target did not leave programming mode. A failed
  // sign-off is only worth a warning (returned), as every operation is already done.
  std::optional<std::string> Close();

 private:
  class Link;
  class ProgrammingMode;

  void Identify(const SessionRequest& request);
  void Step(const std::string& text) const {
    if (step_) step_(text);
  }
  void EnterWith(const DeviceProfile& part);

  std::unique_ptr<Link> link_;             // released last
  std::unique_ptr<ProgrammingMode> mode_;  // left first
  EmulatorIdentity emulator_;
  const DeviceProfile* part_ = nullptr;
  bool detected_ = false;
  std::array<uint8_t, 3> signature_{};
  uint32_t jtagId_ = 0;
  std::optional<uint16_t> voltageMv_;
  std::optional<std::string> signatureWarning_;
  std::function<void(const std::string&)> step_;
};

}  // namespace mkii::cli
