// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/programming_session.h"

#include <algorithm>
#include <cstdlib>
#include <span>

#include "agent/callbacks.h"
#include "commands/device_descriptor.h"
#include "commands/emulator_mode.h"
#include "commands/exchange.h"
#include "commands/execution.h"
#include "commands/isp_commands.h"
#include "commands/memory.h"
#include "commands/parameters.h"
#include "commands/programming_mode.h"
#include "link/emulator_device.h"
#include "programming/cli_error.h"
#include "programming/text.h"

namespace mkii {
namespace {

// JTAG needs a powered target; below this the emulator cannot reach it.
constexpr uint16_t kLowestTargetVoltageMv = 1800;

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

// ": name it with --device", or nothing when the tool names no option for it.
std::string Advice(const std::string& lead, const std::string& option, const std::string& rest = {}) {
  return option.empty() ? std::string() : lead + option + rest;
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
  return JtagClockSettingAtMost(static_cast<uint32_t>(std::min<uint64_t>(uint64_t{kHz} * 1000, UINT32_MAX)));
}

uint32_t JtagClockKhz(uint8_t setting) { return JtagClockHz(setting) / 1000; }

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
  explicit Link(const std::string& missingEmulatorHint) {
    EmulatorDevice* device = GetEmulatorDevice();
    if (device == nullptr) throw TargetError("the USB link to the emulator could not be set up");
    if (!device->IsReady()) {
      ReleaseEmulatorDevice();
      const char* serial = std::getenv(kSerialEnvironmentVariable);
      throw TargetError(serial && *serial ? std::string("no JTAGICE mkII with serial number ") + serial + " found"
                                          : "no JTAGICE mkII found" + Advice(" (", missingEmulatorHint, ")"));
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

// Serial programming needs the part's own ISP values: a part without ISP has none.
void RequireIsp(const DeviceProfile& part) {
  if (part.isp == nullptr) throw TargetError("the " + std::string(part.name) + " has no ISP interface");
}

// Over ISP a refused programming enable means the part did not answer on its SPI pins.
void EnterIspProgramming(const DeviceProfile& part, uint32_t clockKhz, const ToolHints& hints) {
  IspOutcome outcome;
  const AgentStatus status = IspEnterProgrammingMode(IspTimingFor(part), &outcome);
  if (status == kStatusOk) return;
  if (status == kStatusFailed && outcome.response == kRspSpiData) {
    throw TargetError(
        Format("the part did not answer ISP programming enable at %u kHz: check the ISP cable and the target's power; "
               "SCK high and low must each last 2 of the target's clocks, 3 from 12 MHz (at most a quarter of its "
               "clock, a sixth from 12 MHz%s); a part with SPIEN unprogrammed, or RSTDISBL or DWEN programmed, takes "
               "no ISP",
               clockKhz, Advice("; ", hints.ispClockOption).c_str()));
  }
  Require(status, "entering ISP programming mode");
}

class ProgrammingSession::ProgrammingMode {
 public:
  ProgrammingMode(ProgrammingInterface via, const DeviceProfile& part, uint32_t ispClockKhz, const ToolHints& hints)
      : via_(via) {
    if (via_ == ProgrammingInterface::Isp) {
      EnterIspProgramming(part, ispClockKhz, hints);
    } else {
      Require(EnterProgrammingMode(), "entering programming mode");
    }
  }
  ~ProgrammingMode() {
    if (entered_) Leave();
  }
  ProgrammingMode(const ProgrammingMode&) = delete;
  ProgrammingMode& operator=(const ProgrammingMode&) = delete;

  AgentStatus Leave() {
    entered_ = false;
    return via_ == ProgrammingInterface::Isp ? IspLeaveProgrammingMode() : LeaveProgrammingMode();
  }

 private:
  ProgrammingInterface via_;
  bool entered_ = true;
};

EmulatorIdentity ProgrammingSession::IdentifyEmulator() {
  Link link({});  // the caller names the emulator by its serial number
  const EmulatorIdentity identity = link.SignOn();
  link.Close();
  return identity;
}

namespace {

// What a JTAG ID read gives where nothing on the chain answers.
bool NoJtagId(const std::array<uint8_t, 4>& id) {
  return std::ranges::all_of(id, [](uint8_t byte) { return byte == 0; }) ||
         std::ranges::all_of(id, [](uint8_t byte) { return byte == 0xFF; });
}

}  // namespace

ProgrammingSession::ProgrammingSession(const SessionRequest& request)
    : link_(std::make_unique<Link>(request.hints.missingEmulator)),
      via_(request.via),
      boardClockHz_(request.targetClockHz),
      crystalOnBoard_(request.crystalOnBoard),
      step_(request.step),
      hints_(request.hints) {
  Step("signing on to the emulator");
  emulator_ = link_->SignOn();
  // A part without JTAG is programmed over ISP without being asked.
  if (request.device != nullptr && !request.device->Has(kInterfaceJtag)) via_ = ProgrammingInterface::Isp;
  if (via_ == ProgrammingInterface::Isp) {
    OpenIsp(request);
    return;
  }
  Step("JTAG mode, no daisy chain");
  Require(SetEmulatorMode(EmulatorMode::Jtag), "switching the emulator to JTAG");
  const uint8_t clock = JtagClockSetting(request.jtagClockKhz);
  Step(Format("JTAG clock %u kHz (setting %u)", JtagClockKhz(clock), clock));
  Require(SetByte(kParamJtagClock, clock), "setting the JTAG clock");
  Require(SetParameter(kParamDaisyChain, std::array<uint8_t, 4>{}), "setting the JTAG daisy chain");
  if (const auto voltage = ReadParameter<2>(kParamTargetVoltage)) {
    voltageMv_ = static_cast<uint16_t>((*voltage)[0] | (*voltage)[1] << 8);
  }
  const auto jtagId = ReadParameter<4>(kParamJtagId);
  const bool powered = !voltageMv_ || *voltageMv_ >= kLowestTargetVoltageMv;
  // A powered board whose JTAG gives no ID: no JTAG part there, or none on the JTAG pins.
  if (powered && (!jtagId || NoJtagId(*jtagId))) {
    if (request.device == nullptr) {
      OpenIspAfterJtag(request);
      return;
    }
    throw TargetError("JTAG found no part: no JTAG ID answers for the " + Advice("", hints_.deviceOption, " ") +
                      std::string(request.device->name) + " (is the cable on its JTAG pins, and JTAGEN programmed?" +
                      Advice(" ", hints_.ispOption, " reaches it over ISP") + ")");
  }
  Identify(request, jtagId);
}

// Parts without JTAG (the ATmega328P, the ATtiny parts) are found by their signature over ISP.
void ProgrammingSession::OpenIspAfterJtag(const SessionRequest& request) {
  Step("no JTAG ID: looking for the part over ISP");
  via_ = ProgrammingInterface::Isp;
  try {
    OpenIsp(request);
  } catch (const CliError& error) {
    throw TargetError(std::string("JTAG found no part, and over ISP ") + error.what() +
                      ": is a cable on the target's JTAG or ISP pins?");
  }
  // A part with JTAG is worked over ISP only when asked: its JTAG being off is news to tell.
  if (part_->Has(kInterfaceJtag)) {
    mode_.reset();
    throw TargetError("JTAG found no part, but over ISP the signature names the " + std::string(part_->name) +
                      ", which has JTAG: its JTAG is disabled (JTAGEN) or not wired" +
                      Advice("; ", hints_.ispOption, " works over ISP"));
  }
}

ProgrammingSession::~ProgrammingSession() = default;

void ProgrammingSession::EnterWith(const DeviceProfile& part) {
  mode_.reset();
  part_ = &part;
  Step("sending the " + std::string(part.name) + " device descriptor, entering programming mode");
  StoreDeviceDescriptor(BuildDeviceDescriptorBlock(part));
  Require(SetDeviceDescriptor(GetStoredDeviceDescriptor()),
          "sending the " + std::string(part.name) + " device descriptor");
  mode_ = std::make_unique<ProgrammingMode>(via_, part, ispClockKhz_, hints_);
  uint8_t* bytes = signature_.data();
  MemoryRequest read{kMemorySignature, 0, bytes, static_cast<uint32_t>(signature_.size()), nullptr};
  Require(ReadMemory(&read), "reading the signature");
}

void ProgrammingSession::Identify(const SessionRequest& request, const std::optional<std::array<uint8_t, 4>>& jtagId) {
  if (!jtagId) {
    if (voltageMv_ && *voltageMv_ < kLowestTargetVoltageMv) {
      throw TargetError(Format("the target has no power (%.2f V)", *voltageMv_ / 1000.0));
    }
    throw TargetError("reading the JTAG ID failed: is the JTAG cable on the target, and JTAG enabled?");
  }
  jtagId_ = static_cast<uint32_t>((*jtagId)[0] | (*jtagId)[1] << 8 | (*jtagId)[2] << 16) |
            static_cast<uint32_t>((*jtagId)[3]) << 24;

  const DeviceProfile* byJtagId = FindDeviceByJtagId(jtagId_);
  detected_ = request.device == nullptr;
  EnterWith(request.device ? *request.device : byJtagId ? *byJtagId : DefaultDeviceProfile());
  if (detected_ && byJtagId) DecideSharedJtagId();
  if (signature_ == part_->signature) return;

  if (detected_ && !byJtagId) {  // the JTAG ID named no part: the signature may
    if (const DeviceProfile* bySignature = FindDeviceBySignature(signature_)) {
      EnterWith(*bySignature);
      if (signature_ == part_->signature) return;
    }
    throw TargetError(Format("unknown part (JTAG ID 0x%08X, signature %s)", jtagId_, HexBytes(signature_).c_str()) +
                      Advice(": name it with ", hints_.deviceOption));
  }
  const std::string expected = detected_ ? "the " + std::string(part_->name) + " its JTAG ID names" : NamedPart();
  const std::string mismatch = "the signature " + SignatureText(signature_) + " does not match " + expected + " (" +
                               HexBytes(part_->signature) + ")";
  if (!request.force) throw TargetError(mismatch + SignatureAdvice());
  signatureWarning_ = mismatch;
}

// The A parts carry their P sibling's JTAG ID (the ATmega164A answers 0x940A as the ATmega164P
// does): where parts with other signatures share the ID, the signature names the part.
void ProgrammingSession::DecideSharedJtagId() {
  const DeviceProfile* bySignature = FindDeviceByJtagIdAndSignature(jtagId_, signature_);
  if (bySignature == nullptr) return;  // no part reads so: the mismatch is reported
  std::string others;
  for (const DeviceProfile* sharing : DevicesWithJtagId(jtagId_)) {
    if (sharing->signature == bySignature->signature || !sharing->detectedAs.empty()) continue;
    others += (others.empty() ? "the " : " and the ") + std::string(sharing->name);
  }
  if (others.empty()) return;
  if (bySignature != part_) EnterWith(*bySignature);
  detectionNote_ = Format("the JTAG ID 0x%08X is shared with %s: the signature %s names the %s", jtagId_,
                          others.c_str(), HexBytes(signature_).c_str(), std::string(part_->name).c_str());
}

void ProgrammingSession::OpenIsp(const SessionRequest& request) {
  Step("ISP mode");
  Require(SetEmulatorMode(EmulatorMode::Isp), "switching the emulator to ISP");
  ispClockSetting_ = JtagClockSetting(request.ispClockKhz);
  ispClockKhz_ = JtagClockKhz(ispClockSetting_);
  Step(Format("ISP clock %u kHz (setting %u)", ispClockKhz_, ispClockSetting_));
  Require(IspSetClock(ispClockSetting_), "setting the ISP clock");
  if (const auto voltage = ReadParameter<2>(kParamTargetVoltage)) {
    voltageMv_ = static_cast<uint16_t>((*voltage)[0] | (*voltage)[1] << 8);
    if (*voltageMv_ < kLowestTargetVoltageMv) {
      throw TargetError(Format("the target has no power (%.2f V)", *voltageMv_ / 1000.0));
    }
  }
  if (request.device != nullptr) RequireIsp(*request.device);
  Step("entering ISP programming mode, reading the signature");
  // Before the part is known, the values every part's device file gives.
  const DeviceProfile& part = request.device ? *request.device : DefaultDeviceProfile();
  mode_ = std::make_unique<ProgrammingMode>(via_, part, ispClockKhz_, hints_);
  for (uint8_t i = 0; i < signature_.size(); ++i) {
    Require(IspReadSignature(IspTimingFor(part), i, signature_[i]), "reading the signature");
  }
  IdentifyBySignature(request);
  if (request.raiseIspClock) RaiseIspClock();
}

std::optional<BoardClock> ProgrammingSession::NamedBoardClock() const {
  if (boardClockHz_) return BoardClock{boardClockHz_};
  if (crystalOnBoard_) return BoardClock{};
  return std::nullopt;
}

std::optional<uint32_t> ProgrammingSession::TargetClock(uint8_t lowFuse) const {
  if (const auto own = TargetClockHz(*part_, lowFuse)) return own;
  return boardClockHz_;
}

// The fastest SCK the target's clock allows. The part is then asked for its signature again:
// a part that does not follow SCK reads it wrong, and goes back to the clock that reached it.
void ProgrammingSession::RaiseIspClock() {
  uint8_t lowFuse = 0;
  Require(IspReadFuse(IspTimingFor(*part_), 0, lowFuse), "reading the low fuse");
  const auto targetHz = TargetClock(lowFuse);
  if (!targetHz) {
    ispClockNote_ = Format(
        "Note: the fuses select a clock from the board, whose speed the part does not tell: ISP stays at %u kHz%s",
        ispClockKhz_,
        Advice("; ", hints_.targetClockOption, " FREQ names the clock (16MHz, say), and SCK goes as fast as it allows")
            .c_str());
    return;
  }
  const uint8_t setting = IspClockSetting(*targetHz);
  if (setting >= ispClockSetting_) return;  // no faster than the one in use
  Step(Format("ISP clock %u kHz (setting %u) for a target clock of %.4g MHz", JtagClockKhz(setting), setting,
              *targetHz / 1e6));
  Require(IspSetClock(setting), "setting the ISP clock");
  std::array<uint8_t, 3> again{};
  bool follows = true;
  for (uint8_t i = 0; i < again.size() && follows; ++i)
    follows = IspReadSignature(IspTimingFor(*part_), i, again[i]) == kStatusOk;
  if (follows && again == signature_) {
    ispClockSetting_ = setting;
    ispClockKhz_ = JtagClockKhz(setting);
    return;
  }
  ispClockWarning_ = Format(
      "the part did not follow SCK at %u kHz (for a target clock of %.4g MHz%s): ISP stays at %u kHz",
      JtagClockKhz(setting), *targetHz / 1e6,
      TargetClockHz(*part_, lowFuse) ? "" : Advice(", as ", hints_.targetClockOption, " says").c_str(), ispClockKhz_);
  Require(IspSetClock(ispClockSetting_), "setting the ISP clock");
  EnterIspProgramming(*part_, ispClockKhz_, hints_);  // a new programming enable brings the part back in step
}

// ISP has no JTAG ID: the signature names the part.
void ProgrammingSession::IdentifyBySignature(const SessionRequest& request) {
  detected_ = request.device == nullptr;
  part_ = request.device ? request.device : FindDeviceBySignature(signature_);
  if (part_ == nullptr) {
    throw TargetError("unknown part (signature " + HexBytes(signature_) + ")" +
                      Advice(": name it with ", hints_.deviceOption));
  }
  RequireIsp(*part_);
  if (signature_ == part_->signature) return;
  const std::string mismatch = "the signature " + SignatureText(signature_) + " does not match " + NamedPart() + " (" +
                               HexBytes(part_->signature) + ")";
  if (!request.force) throw TargetError(mismatch + SignatureAdvice());
  signatureWarning_ = mismatch;
}

// The part as the request named it: "--device ATmega128".
std::string ProgrammingSession::NamedPart() const {
  return hints_.deviceOption.empty() ? "the " + std::string(part_->name)
                                     : hints_.deviceOption + " " + std::string(part_->name);
}

std::string ProgrammingSession::SignatureAdvice() const {
  return "; check the part" + Advice(", or pass ", hints_.forceOption);
}

// Debug commands run below a quarter of the target's clock.
void ProgrammingSession::SetDebugClock(uint8_t lowFuse) const {
  // Reset and go are debug commands: below a quarter of the target's clock, as for debugging.
  const auto targetHz = TargetClock(lowFuse);
  const uint8_t clock = targetHz ? DebugJtagClockSetting(*targetHz) : kDefaultDebugJtagClockSetting;
  Step(Format("JTAG clock %u kHz (setting %u) for the target's own clock", JtagClockKhz(clock), clock));
  Require(SetByte(kParamJtagClock, clock), "setting the JTAG clock");
}

void ProgrammingSession::EnterDebugMode() {
  if (via_ != ProgrammingInterface::Jtag || !mode_) return;
  uint8_t lowFuse = part_->lowFuse;
  Require(ReadMemoryBlock({kMemoryFuses, 0, &lowFuse, 1, nullptr}), "reading the low fuse");
  Step("leaving programming mode");
  const AgentStatus left = mode_->Leave();
  mode_.reset();
  Require(left, "leaving programming mode");
  SetDebugClock(lowFuse);
}

void ProgrammingSession::ResetAndRun() {
  // Over ISP the reset line is the programming enable: leaving programming mode releases it.
  const bool overJtag = via_ == ProgrammingInterface::Jtag;
  uint8_t lowFuse = part_->lowFuse;
  if (overJtag && mode_) Require(ReadMemoryBlock({kMemoryFuses, 0, &lowFuse, 1, nullptr}), "reading the low fuse");
  Step("leaving programming mode");
  if (mode_) {
    const AgentStatus left = mode_->Leave();
    mode_.reset();
    Require(left, "leaving programming mode");
  }
  if (!overJtag) return;
  SetDebugClock(lowFuse);
  Step("resetting the target");
  constexpr uint32_t kLowLevelReset = 1;  // the reset line, as at power-up
  Require(ResetTarget(kLowLevelReset), "resetting the target");
  Step("starting the target");
  Require(StartTarget(), "starting the target");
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

}  // namespace mkii
