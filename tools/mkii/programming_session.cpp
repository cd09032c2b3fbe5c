// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/programming_session.h"

#include <algorithm>
#include <cstdlib>
#include <span>

#include "agent/callbacks.h"
#include "commands/device_descriptor.h"
#include "commands/exchange.h"
#include "commands/memory.h"
#include "commands/parameters.h"
#include "commands/programming_mode.h"
#include "link/emulator_device.h"
#include "tools/mkii/cli_error.h"
#include "tools/mkii/text.h"

namespace mkii::cli {
namespace {

constexpr uint8_t kJtagMode = 1;
// JTAG needs a powered target; below this the emulator cannot reach it.
constexpr uint16_t kLowestTargetVoltageMv = 1800;
// The JTAG ID's top nibble is the part's revision, which varies between chips of one part.
constexpr uint32_t kJtagIdPartMask = 0x0FFFFFFF;

void Require(AgentStatus status, const std::string& step) {
  if (status != kStatusOk) throw TargetError(step + " " + DescribeStatus(status));
}

std::string SerialText(std::span<const uint8_t> bytes) {
  std::string text;
  for (const uint8_t byte : bytes) text += Format("%02X", byte);
  return text;
}

std::string SignatureText(const std::array<uint8_t, 3>& signature) {
  const DeviceProfile* known = FindDeviceBySignature(signature);
  return HexBytes(signature) + (known ? " (" + std::string(known->name) + ")" : " (no known part)");
}

const DeviceProfile* ProfileByJtagId(uint32_t jtagId) {
  for (const DeviceProfile& profile : AllDeviceProfiles()) {
    if ((profile.jtagId & kJtagIdPartMask) == (jtagId & kJtagIdPartMask)) return &profile;
  }
  return nullptr;
}

EmulatorIdentity IdentityFrom(const SignOnInfo& info) {
  const auto& h = info.header;
  EmulatorIdentity identity;
  identity.protocolVersion = h[1];
  identity.master = {h[2], h[3], h[4], h[5]};
  identity.slave = {h[6], h[7], h[8], h[9]};
  identity.serialNumber = SerialText(std::span(h).subspan(10, 6));
  identity.deviceId = info.deviceId;
  return identity;
}

AgentStatus SetByte(uint8_t id, uint8_t value) { return SetParameter(id, std::span(&value, 1)); }

template <size_t N>
std::optional<std::array<uint8_t, N>> ReadParameter(uint8_t id) {
  std::array<uint8_t, N> value{};
  uint32_t length = 0;
  if (GetParameter(id, value, &length) != kStatusOk || length != N) return std::nullopt;
  return value;
}

}  // namespace

uint8_t JtagClockSetting(uint32_t kHz) {
  constexpr uint32_t kBaseKhz = 5350;
  if (kHz >= 6400) return 0;
  if (kHz >= 2800) return 1;
  return static_cast<uint8_t>(std::min<uint32_t>(255, (kBaseKhz + kHz - 1) / std::max<uint32_t>(kHz, 1)));
}

uint32_t JtagClockKhz(uint8_t setting) {
  if (setting == 0) return 6400;
  if (setting == 1) return 2800;
  return 5350 / setting;
}

std::string DescribeStatus(AgentStatus status) {
  const char* meaning = "an unexpected status";
  switch (status) {
    case kStatusFailed:
      meaning = "the emulator refused the command or did not answer";
      break;
    case kStatusTransferFailed:
      meaning = "a USB transfer failed";
      break;
    case kStatusNoDevice:
      meaning = "there is no USB link to the emulator";
      break;
    case kStatusNoPageCache:
      meaning = "no device descriptor was sent";
      break;
    case kStatusTargetRunning:
      meaning = "the target is running";
      break;
    case kStatusFlashReadException:
      meaning = "the flash read was interrupted";
      break;
    default:
      break;
  }
  return "failed with status " + std::to_string(status) + " (" + meaning + ")";
}

// The link and the sign-on: signs off and releases everything per-link on destruction.
class ProgrammingSession::Link {
 public:
  Link() {
    EmulatorDevice* device = GetEmulatorDevice();
    if (device == nullptr) throw TargetError("the USB link to the emulator could not be set up");
    if (!device->IsReady()) {
      ReleaseEmulatorDevice();
      const char* serial = std::getenv(kSerialEnvironmentVariable);
      throw TargetError(serial && *serial ? std::string("no JTAGICE mkII with serial number ") + serial + " found"
                                          : std::string(kNoEmulatorFound));
    }
  }
  ~Link() {
    if (signedOn_) SignOff();
    ReleaseEmulatorDevice();
    DestroyFlashPageCache();
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  EmulatorIdentity SignOn() {
    SignOnInfo info;
    Require(mkii::SignOn(&info), "signing on to the emulator");
    signedOn_ = true;
    return IdentityFrom(info);
  }

  // False when the emulator did not confirm.
  bool Close() {
    const bool confirmed = !signedOn_ || SignOff() == kStatusOk;
    signedOn_ = false;
    return confirmed;
  }

 private:
  bool signedOn_ = false;
};

class ProgrammingSession::ProgrammingMode {
 public:
  ProgrammingMode() { Require(EnterProgrammingMode(), "entering programming mode"); }
  ~ProgrammingMode() {
    if (entered_) LeaveProgrammingMode();
  }
  ProgrammingMode(const ProgrammingMode&) = delete;
  ProgrammingMode& operator=(const ProgrammingMode&) = delete;

  AgentStatus Leave() {
    entered_ = false;
    return LeaveProgrammingMode();
  }

 private:
  bool entered_ = true;
};

EmulatorIdentity ProgrammingSession::IdentifyEmulator() {
  Link link;
  const EmulatorIdentity identity = link.SignOn();
  link.Close();
  return identity;
}

ProgrammingSession::ProgrammingSession(const SessionRequest& request)
    : link_(std::make_unique<Link>()), step_(request.step) {
  Step("signing on to the emulator");
  emulator_ = link_->SignOn();
  Step("JTAG mode, no daisy chain");
  Require(SetByte(kParamEmulatorMode, kJtagMode), "switching the emulator to JTAG");
  const uint8_t clock = JtagClockSetting(request.jtagClockKhz);
  Step(Format("JTAG clock %u kHz (setting %u)", JtagClockKhz(clock), clock));
  Require(SetByte(kParamJtagClock, clock), "setting the JTAG clock");
  Require(SetParameter(kParamDaisyChain, std::array<uint8_t, 4>{}), "setting the JTAG daisy chain");
  if (const auto voltage = ReadParameter<2>(kParamTargetVoltage)) {
    voltageMv_ = static_cast<uint16_t>((*voltage)[0] | (*voltage)[1] << 8);
  }
  Identify(request);
}

ProgrammingSession::~ProgrammingSession() = default;

void ProgrammingSession::EnterWith(const DeviceProfile& part) {
  mode_.reset();
  part_ = &part;
  Step("sending the " + std::string(part.name) + " device descriptor, entering programming mode");
  StoreDeviceDescriptor(BuildDeviceDescriptorBlock(part));
  Require(SetDeviceDescriptor(GetStoredDeviceDescriptor()),
          "sending the " + std::string(part.name) + " device descriptor");
  mode_ = std::make_unique<ProgrammingMode>();
  uint8_t* bytes = signature_.data();
  MemoryRequest read{kMemorySignature, 0, bytes, static_cast<uint32_t>(signature_.size()), nullptr};
  Require(ReadMemory(&read), "reading the signature");
}

void ProgrammingSession::Identify(const SessionRequest& request) {
  const auto jtagId = ReadParameter<4>(kParamJtagId);
  if (!jtagId) {
    if (voltageMv_ && *voltageMv_ < kLowestTargetVoltageMv) {
      throw TargetError(Format("the target has no power (%.2f V)", *voltageMv_ / 1000.0));
    }
    throw TargetError("reading the JTAG ID failed: is the JTAG cable on the target, and JTAG enabled?");
  }
  jtagId_ = static_cast<uint32_t>((*jtagId)[0] | (*jtagId)[1] << 8 | (*jtagId)[2] << 16) |
            static_cast<uint32_t>((*jtagId)[3]) << 24;

  const DeviceProfile* byJtagId = ProfileByJtagId(jtagId_);
  detected_ = request.device == nullptr;
  EnterWith(request.device ? *request.device : byJtagId ? *byJtagId : DefaultDeviceProfile());
  if (signature_ == part_->signature) return;

  if (detected_ && !byJtagId) {  // the JTAG ID named no part: the signature may
    if (const DeviceProfile* bySignature = FindDeviceBySignature(signature_)) {
      EnterWith(*bySignature);
      if (signature_ == part_->signature) return;
    }
    throw TargetError(Format("unknown part (JTAG ID 0x%08X, signature %s): name it with --device", jtagId_,
                             HexBytes(signature_).c_str()));
  }
  const std::string expected =
      detected_ ? "the " + std::string(part_->name) + " its JTAG ID names" : "--device " + std::string(part_->name);
  const std::string mismatch = "the signature " + SignatureText(signature_) + " does not match " + expected + " (" +
                               HexBytes(part_->signature) + ")";
  if (!request.force) throw TargetError(mismatch + "; check the part, or pass --force");
  signatureWarning_ = mismatch;
}

std::optional<std::string> ProgrammingSession::Close() {
  if (!link_) return std::nullopt;
  Step("leaving programming mode, signing off");
  const AgentStatus left = mode_ ? mode_->Leave() : kStatusOk;
  const bool signedOff = link_->Close();
  mode_.reset();
  link_.reset();
  Require(left, "leaving programming mode");
  if (!signedOff) return "the emulator did not confirm the sign-off";
  return std::nullopt;
}

}  // namespace mkii::cli
