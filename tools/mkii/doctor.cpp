// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/doctor.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "commands/debugwire_commands.h"
#include "commands/emulator_mode.h"
#include "commands/exchange.h"
#include "commands/isp_commands.h"
#include "commands/parameters.h"
#include "devices/device_profiles.h"
#include "devices/jtag_clock.h"
#include "link/emulator_device.h"
#include "link/frame.h"
#include "link/protocol_trace.h"
#include "platform/environment.h"
#include "programming/cli_error.h"
#include "programming/text.h"
#include "protocol/protocol_facts.h"
#include "tools/mkii/hardware_hint.h"
#include "tools/mkii/interrupt.h"

namespace mkii::cli {
namespace {

namespace p = protocol;
using p::Fact;

enum class Verdict { NotCheckable, Confirmed, Contradicted };

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Confirmed:
      return "confirmed";
    case Verdict::Contradicted:
      return "contradicted";
    case Verdict::NotCheckable:
      break;
  }
  return "not checkable here";
}

struct Finding {
  Verdict verdict = Verdict::NotCheckable;
  std::string detail;
};

// What the run saw of each fact: a contradiction outweighs a confirmation, which outweighs
// not being able to tell; the observations of the deciding kind keep their words.
class Findings {
 public:
  void Confirm(const Fact& fact, std::string detail = {}) { Add(fact, Verdict::Confirmed, std::move(detail)); }
  void Contradict(const Fact& fact, std::string detail) { Add(fact, Verdict::Contradicted, std::move(detail)); }
  void CannotCheck(const Fact& fact, std::string detail) { Add(fact, Verdict::NotCheckable, std::move(detail)); }
  Finding Of(const Fact& fact) const {
    const auto found = findings_.find(&fact);
    return found != findings_.end() ? found->second : Finding{};
  }

 private:
  void Add(const Fact& fact, Verdict verdict, std::string detail) {
    const auto [entry, added] = findings_.try_emplace(&fact, Finding{verdict, detail});
    Finding& kept = entry->second;
    if (added || verdict < kept.verdict || detail.empty() || kept.detail.find(detail) != std::string::npos) return;
    if (verdict > kept.verdict) {
      kept = {verdict, std::move(detail)};
    } else {
      kept.detail += (kept.detail.empty() ? "" : "; ") + detail;
    }
  }
  std::map<const Fact*, Finding> findings_;
};

// One exchange's answer: its code and the bytes after it, when a frame with the command's
// number came back.
struct Answer {
  bool answered = false;
  uint8_t code = 0;
  std::vector<uint8_t> data;
};

// Ctrl-C ends the run early; the emulator is set back as it ends.
constexpr char kNothingChanged[] = "nothing kept was changed; the emulator's mode and clock are set back";

std::string CodeText(uint8_t code) { return Format("0x%02X", code); }

const Fact* CommandFact(uint8_t code) {
  for (const Fact* fact : p::AllFacts()) {
    if (fact->group == p::Group::Command && fact->value == code) return fact;
  }
  return nullptr;
}

// The refusal in words, by the list's name for the code where it has one.
std::string Refusal(const Answer& answer) {
  if (!answer.answered) return "no answer";
  for (const Fact* fact : p::AllFacts()) {
    if (fact->group == p::Group::Response && fact->size == 1 && fact->value == answer.code) {
      return "answered " + CodeText(answer.code) + " (" + std::string(fact->name) + ")";
    }
  }
  return "answered " + CodeText(answer.code);
}

class Doctor {
 public:
  Doctor(const DoctorOptions& options, Output& output) : options_(options), output_(output) {}

  void Run() {
    SignOnChecks();
    const std::optional<uint8_t> mode = ReadByteParameter(p::kParEmulatorMode);
    const std::optional<uint8_t> clock = ReadByteParameter(p::kParJtagClock);
    NoteStartingMode(mode);
    if (mode && clock) {
      original_ = {*mode, *clock};
      ModeChecks();
      SetByteParameter(p::kParEmulatorMode, p::kModeJtag.Byte());
      ParameterChecks();
      JtagClockChecks();
      StopIfInterrupted(kNothingChanged);
      if (options_.isp) IspChecks();
      StopIfInterrupted(kNothingChanged);
      if (options_.debugWire) DebugWireChecks();
      SetBack();
    } else {
      output_.Warning("the emulator mode or JTAG clock could not be read: nothing was changed, so neither is checked");
      ParameterChecks();
    }
    Unchecked();
    SignOff();
  }

  ~Doctor() {
    if (!original_ || setBack_) return;
    try {
      SetBack();  // a run that failed midway still gives the emulator back as it was
    } catch (...) {
      // Nothing more can be done here; the run's own error is being reported.
    }
  }
  Doctor(const Doctor&) = delete;
  Doctor& operator=(const Doctor&) = delete;

  const Findings& Result() const { return findings_; }

 private:
  struct Settings {
    uint8_t mode;
    uint8_t clock;
  };

  Answer Ask(std::vector<uint8_t> body, const ExchangeRules& rules = kParameterRules) {
    Reply reply;
    if (ExchangeCommand(body, rules, kLongReplySize, kReplyTimeoutMs, reply) != kStatusOk) return {};
    const auto frame = DecodeFrame(reply.bytes);
    if (!frame || frame->sequence != reply.sequence || frame->body.empty()) return {};
    // Every frame that decodes bears out the frame's layout and its CRC.
    for (const Fact* fact : {&p::kFrameStart, &p::kFrameToken, &p::kFrameHeader, &p::kCrcStart}) {
      findings_.Confirm(*fact, "every answer decodes");
    }
    const uint8_t code = frame->body[0];
    if (code == p::kRspOk.value) findings_.Confirm(p::kRspOk);
    if (code == p::kRspParameter.value) findings_.Confirm(p::kRspParameter);
    if (const Fact* command = CommandFact(body[0])) {
      if (code == p::kRspIllegalCommand.value) {
        findings_.Contradict(*command, "answered as an illegal command");
      } else {
        findings_.Confirm(*command, "answered");
      }
    }
    return {true, code, {frame->body.begin() + 1, frame->body.end()}};
  }

  Answer GetParameter(const Fact& parameter) { return Ask({p::kCmdGetParameter.Byte(), parameter.Byte()}); }

  std::optional<uint8_t> ReadByteParameter(const Fact& parameter) {
    const Answer answer = GetParameter(parameter);
    if (answer.code != p::kRspParameter.value) return std::nullopt;
    if (answer.data.size() != parameter.size) {
      findings_.Contradict(parameter, SizeProblem(answer));
      return std::nullopt;
    }
    return answer.data[0];
  }

  static std::string SizeProblem(const Answer& answer) {
    return Format("reads %zu bytes (%s)", answer.data.size(), HexBytes(answer.data).c_str());
  }

  Answer SetByteParameter(const Fact& parameter, uint8_t value) {
    return Ask({p::kCmdSetParameter.Byte(), parameter.Byte(), value});
  }

  // Set, then read back: empty when the emulator kept the value, else what went wrong.
  std::string SetAndReadBack(const Fact& parameter, uint8_t value, bool& refused) {
    const Answer set = SetByteParameter(parameter, value);
    refused = set.code != p::kRspOk.value;
    if (refused) return "setting " + std::to_string(value) + ": " + Refusal(set);
    const std::optional<uint8_t> back = ReadByteParameter(parameter);
    if (back == value) return {};
    return "set " + std::to_string(value) + ", read back " + (back ? std::to_string(*back) : std::string("nothing"));
  }

  void SignOnChecks() {
    const Answer answer = Ask({p::kCmdSignOn.Byte()}, kSignOnRules);
    if (!answer.answered) {
      throw TargetError("no JTAGICE mkII answered the sign-on (" + MissingEmulatorHint() + ")");
    }
    findings_.Confirm(p::kCmdSignOn, "answered");
    if (answer.code != p::kRspSignOn.value) {
      findings_.Contradict(p::kRspSignOn, "the sign-on " + Refusal(answer));
      return;
    }
    findings_.Confirm(p::kRspSignOn);
    const std::vector<uint8_t>& data = answer.data;  // the body after the code
    const size_t header = p::kSignOnHeader.value - 1;
    const auto textEnd = data.size() > header ? std::find(data.begin() + header, data.end(), 0) : data.end();
    if (data.size() <= header || textEnd == data.end()) {
      findings_.Contradict(p::kSignOnHeader,
                           Format("%zu bytes after the code, no terminated text after byte %zu", data.size(), header));
      return;
    }
    const std::string text(data.begin() + header, textEnd);
    const auto serial = std::span(data).subspan(p::kSignOnSerialOffset.value - 1, p::kSignOnSerialOffset.size);
    findings_.CannotCheck(p::kSignOnSerialOffset, "reads " + HexBytes(serial) + ": compare it with the label");
    // The versions the sign-on carries are what the version parameters say.
    const Answer firmware = GetParameter(p::kParFwVersion);
    const std::vector<uint8_t> signOnFirmware{data[2], data[3], data[6], data[7]};
    const Answer hardware = GetParameter(p::kParHwVersion);
    const std::vector<uint8_t> signOnHardware{data[4], data[8]};
    const std::string versions = Format("firmware %u.%02u and %u.%02u, hardware %u and %u", data[3], data[2], data[7],
                                        data[6], data[4], data[8]);
    if (firmware.code != p::kRspParameter.value || hardware.code != p::kRspParameter.value) {
      findings_.Confirm(p::kSignOnHeader, "device identification \"" + text + "\"");
    } else if (firmware.data == signOnFirmware && hardware.data == signOnHardware) {
      findings_.Confirm(p::kSignOnHeader, "\"" + text + "\", " + versions + ", as parameters 0x01 and 0x02 say");
    } else {
      findings_.Contradict(p::kSignOnHeader, "its versions (" + versions + ") differ from parameters 0x01 and 0x02");
    }
  }

  void NoteStartingMode(std::optional<uint8_t> mode) {
    if (mode == p::kModeUnknown.value) {
      findings_.Confirm(p::kModeUnknown, "the emulator reported it before any mode was set");
    } else if (mode) {
      findings_.CannotCheck(p::kModeUnknown, Format("the emulator was in mode %u already (unplug it to see)", *mode));
    }
  }

  void ModeChecks() {
    for (const Fact* mode : {&p::kModeDebugWire, &p::kModeJtag, &p::kModeUnknown, &p::kModeSpi}) {
      bool refused = false;
      const std::string problem = SetAndReadBack(p::kParEmulatorMode, mode->Byte(), refused);
      if (problem.empty() && mode == &p::kModeUnknown) {
        findings_.CannotCheck(*mode,
                              "accepted and read back; what a fresh emulator reports shows right after it is "
                              "plugged in");
      } else if (problem.empty()) {
        findings_.Confirm(*mode, "accepted and read back");
        findings_.Confirm(p::kParEmulatorMode, "each mode set and read back");
      } else if (refused && mode != &p::kModeUnknown) {
        findings_.Contradict(*mode, problem);
      } else if (refused) {
        findings_.CannotCheck(*mode, problem + ": a host need not set it");
      } else {
        findings_.Contradict(*mode, problem);
        findings_.Contradict(p::kParEmulatorMode, problem);
      }
    }
  }

  void ParameterChecks() {
    for (const Fact* parameter : p::AllFacts()) {
      if (parameter->group != p::Group::Parameter) continue;
      const Answer answer = GetParameter(*parameter);
      if (answer.code == p::kRspParameter.value) {
        const std::string value = HexBytes(answer.data);
        if (answer.data.size() == parameter->size) {
          findings_.Confirm(*parameter, "reads " + value);
        } else {
          findings_.Contradict(*parameter, SizeProblem(answer));
        }
      } else {
        findings_.CannotCheck(*parameter, "reading it: " + Refusal(answer));
      }
    }
    if (const Answer voltage = GetParameter(p::kParTargetVoltage);
        voltage.code == p::kRspParameter.value && voltage.data.size() == 2) {
      const unsigned millivolts = voltage.data[0] | voltage.data[1] << 8;
      if (millivolts >= 1000 && millivolts <= 6000) {
        findings_.Confirm(p::kLittleEndian, Format("the target voltage reads %u mV", millivolts));
      } else {
        findings_.CannotCheck(p::kLittleEndian, Format("the target voltage reads %u mV: no target power?", millivolts));
      }
    }
  }

  void JtagClockChecks() {
    std::string firstProblem;
    unsigned kept = 0;
    for (unsigned setting = kFastestJtagClockSetting; setting <= kSlowestJtagClockSetting; ++setting) {
      StopIfInterrupted(kNothingChanged);
      bool refused = false;
      const std::string problem = SetAndReadBack(p::kParJtagClock, static_cast<uint8_t>(setting), refused);
      if (problem.empty()) {
        ++kept;
      } else if (firstProblem.empty()) {
        firstProblem = problem;
      }
    }
    if (firstProblem.empty()) {
      findings_.Confirm(p::kParJtagClock, "all 256 settings set and read back");
    } else {
      findings_.Contradict(p::kParJtagClock, Format("%u of 256 settings kept; first: ", kept) + firstProblem);
    }
    for (const Fact* clock :
         {&p::kJtagClockSetting0Hz, &p::kJtagClockSetting1Hz, &p::kJtagClockDividendHz, &p::kJtagClockDebugSetting}) {
      findings_.CannotCheck(*clock, "TCK's frequency needs a counter on the JTAG cable");
    }
  }

  void IspChecks() {
    const Answer mode = SetByteParameter(p::kParEmulatorMode, p::kModeSpi.Byte());
    if (mode.code != p::kRspOk.value) {
      findings_.CannotCheck(p::kCmdIspPacket, "entering ISP mode: " + Refusal(mode));
      return;
    }
    SetByteParameter(p::kParJtagClock, kIspClockFactoryPart);
    // The part is not known yet: the programming enable and reads every part's device file gives.
    const IspTiming& values = IspTimingFor(DefaultDeviceProfile());
    IspOutcome outcome;
    const AgentStatus entered = IspEnterProgrammingMode(values, &outcome);
    if (entered != kStatusOk && outcome.response == 0) {
      findings_.CannotCheck(p::kCmdIspPacket, "the ISP packet got no answer");
      return;
    }
    if (outcome.response != p::kRspSpiData.value) {
      const std::string refused = "the ISP packet " + Refusal({true, outcome.response, {}});
      if (outcome.response == p::kRspIllegalCommand.value) {
        findings_.Contradict(p::kCmdIspPacket, refused);
      } else {
        findings_.CannotCheck(p::kCmdIspPacket, refused);
      }
      return;
    }
    findings_.Confirm(p::kCmdIspPacket, "answered with the ISP answer code");
    findings_.Confirm(p::kRspSpiData, "the ISP packet's answer");
    findings_.Confirm(p::kIspEnterProgMode, "answered");
    if (entered != kStatusOk) {
      const std::string why = Format(
          "no part answered programming enable (ISP status 0x%02X): the ISP cable, power, "
          "SCK against the target's clock, SPIEN, RSTDISBL, DWEN",
          outcome.status);
      for (const Fact* fact : {&p::kIspAnswerLength, &p::kIspReadSignature, &p::kIspClockParameter}) {
        findings_.CannotCheck(*fact, why);
      }
      return;
    }
    findings_.Confirm(p::kIspStatusOk, "programming enable");
    findings_.Confirm(p::kIspAnswerLength, "each answer as long as asked");
    findings_.Confirm(p::kIspClockParameter, Format("the part answered at setting %u (%u kHz by the list)",
                                                    kIspClockFactoryPart, JtagClockHz(kIspClockFactoryPart) / 1000));
    std::array<uint8_t, 3> signature{};
    bool read = true;
    for (uint8_t index = 0; index < signature.size() && read; ++index) {
      read = IspReadSignature(values, index, signature[index]) == kStatusOk;
    }
    if (read) {
      const DeviceProfile* part = FindDeviceBySignature(signature);
      findings_.Confirm(p::kIspReadSignature, "signature " + HexBytes(signature) +
                                                  (part ? " (" + std::string(part->name) + ")" : " (no known part)"));
    } else {
      findings_.Contradict(p::kIspReadSignature, "programming mode was entered, but the signature read failed");
    }
    if (IspLeaveProgrammingMode() == kStatusOk) findings_.Confirm(p::kIspLeaveProgMode, "answered");
  }

  void DebugWireChecks() {
    const Answer mode = SetByteParameter(p::kParEmulatorMode, p::kModeDebugWire.Byte());
    if (mode.code != p::kRspOk.value) {
      findings_.CannotCheck(p::kCmdGetSync, "entering debugWIRE mode: " + Refusal(mode));
      return;
    }
    uint8_t response = 0;
    if (DebugWireSync(&response) == kStatusOk) {
      findings_.Confirm(p::kCmdGetSync, "the part answered");
      findings_.Confirm(p::kModeDebugWire, "a part in debugWIRE answered in it");
    } else if (response == p::kRspDebugWireSyncFailed.value) {
      findings_.Confirm(p::kRspDebugWireSyncFailed, "the sync's answer without a part in debugWIRE");
      findings_.CannotCheck(p::kCmdGetSync, "the part did not answer: is DWEN programmed and the power cycled?");
    } else {
      const std::string refused = "the sync " + Refusal({response != 0, response, {}});
      if (response == p::kRspIllegalCommand.value) {
        findings_.Contradict(p::kCmdGetSync, refused);
      } else {
        findings_.CannotCheck(p::kCmdGetSync, refused);
      }
    }
  }

  void SetBack() {
    setBack_ = true;
    const Settings settings = *original_;
    const Answer mode = SetByteParameter(p::kParEmulatorMode, settings.mode);
    const Answer clock = SetByteParameter(p::kParJtagClock, settings.clock);
    const std::string what = Format("emulator mode %u and JTAG clock setting %u", settings.mode, settings.clock);
    if (mode.code == p::kRspOk.value && clock.code == p::kRspOk.value) {
      output_.Line("Set the emulator back to " + what + ": OK");
    } else {
      output_.Warning("could not set the emulator back to " + what + " (" +
                      Refusal(mode.code == p::kRspOk.value ? clock : mode) + "): unplug it to start afresh");
    }
  }

  // What this sequence never does, and why.
  void Unchecked() {
    findings_.CannotCheck(p::kCmdRestoreTarget, "it takes a part out of debugWIRE until its power is cycled");
    findings_.CannotCheck(p::kEventSequence, "an event needs the target to run");
    findings_.CannotCheck(p::kEvtBreak, "an event needs the target to run");
    if (!options_.isp) {
      for (const Fact* fact : {&p::kCmdIspPacket, &p::kRspSpiData, &p::kIspAnswerLength, &p::kIspClockParameter}) {
        findings_.CannotCheck(*fact, "run mkii --isp doctor with the ISP cable on a part");
      }
    }
    if (!options_.debugWire) {
      for (const Fact* fact : {&p::kCmdGetSync, &p::kRspDebugWireSyncFailed}) {
        findings_.CannotCheck(*fact, "run mkii doctor --debugwire on a part in debugWIRE");
      }
    }
  }

  void SignOff() {
    if (mkii::SignOff() == kStatusOk) findings_.Confirm(p::kCmdSignOff, "answered OK");
  }

  const DoctorOptions& options_;
  Output& output_;
  Findings findings_;
  std::optional<Settings> original_;
  bool setBack_ = false;
};

std::string ValueText(const Fact& fact) {
  switch (fact.group) {
    case p::Group::Timing:
      return Format("%u us", fact.value);
    case p::Group::Encoding:
    case p::Group::Frame:
      return fact.value > 0xFF ? std::to_string(fact.value) : CodeText(static_cast<uint8_t>(fact.value));
    default:
      return fact.value > 0xFF ? Format("0x%X", fact.value) : CodeText(static_cast<uint8_t>(fact.value));
  }
}

void PrintTable(const Findings& findings, const DoctorOptions& options, Output& output) {
  Json facts = Json::Array();
  std::map<Verdict, unsigned> counts;
  std::map<Verdict, unsigned> assumedCounts;
  output.Line(Format("%-18s %-9s %-8s %s", "Here", "Value", "Basis", "Fact"));
  for (const Fact* fact : p::AllFacts()) {
    const Finding finding = findings.Of(*fact);
    ++counts[finding.verdict];
    if (fact->basis == p::Basis::Assumed) ++assumedCounts[finding.verdict];
    const std::string name = std::string(p::GroupName(fact->group)) + ": " + std::string(fact->name);
    output.Line(Format("%-18s %-9s %-8s %s%s", VerdictName(finding.verdict), ValueText(*fact).c_str(),
                       std::string(p::BasisName(fact->basis)).c_str(), name.c_str(),
                       finding.detail.empty() ? "" : (" (" + finding.detail + ")").c_str()));
    facts.Push(Json::Object()
                   .Set("fact", name)
                   .Set("value", fact->value)
                   .Set("size", fact->size)
                   .Set("basis", std::string(p::BasisName(fact->basis)))
                   .Set("evidence", std::string(fact->evidence))
                   .Set("here", VerdictName(finding.verdict))
                   .Set("detail", finding.detail));
  }
  output.Operation("doctor").Set("ok", counts[Verdict::Contradicted] == 0).Set("facts", std::move(facts));
  output.Line(Format(
      "%u facts: %u confirmed, %u contradicted, %u not checkable here; of the %u assumed: %u confirmed, "
      "%u contradicted",
      static_cast<unsigned>(p::AllFacts().size()), counts[Verdict::Confirmed], counts[Verdict::Contradicted],
      counts[Verdict::NotCheckable],
      assumedCounts[Verdict::Confirmed] + assumedCounts[Verdict::Contradicted] + assumedCounts[Verdict::NotCheckable],
      assumedCounts[Verdict::Confirmed], assumedCounts[Verdict::Contradicted]));
  if (!options.tracePath.empty()) {
    output.Line("The whole exchange is in " + options.tracePath +
                ": please attach it and this table to a report, so the facts can be set right for everyone");
  }
  if (counts[Verdict::Contradicted] > 0) {
    const unsigned contradicted = counts[Verdict::Contradicted];
    throw TargetError(Format("%u of the facts %s contradicted by this emulator (see the table)", contradicted,
                             contradicted == 1 ? "is" : "are"));
  }
}

}  // namespace

std::string DoctorTracePath() {
  // In UTF-8 as every file name here, not the ANSI code page's copy that getenv keeps on Windows.
  if (std::string trace = EnvironmentValue(kTraceEnvironmentVariable).value_or(""); !trace.empty()) return trace;
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto today = floor<days>(now);
  const year_month_day date{today};
  const hh_mm_ss time{now - today};
  return Format("mkii-doctor-%04d%02u%02u-%02ld%02ld%02ldZ.trace", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
}

void RunDoctor(const DoctorOptions& options, Output& output) {
  output.Step("checking the protocol facts on the emulator");
  Findings findings;
  {
    Doctor doctor(options, output);
    doctor.Run();
    findings = doctor.Result();
  }
  ReleaseEmulatorDevice();
  PrintTable(findings, options, output);
}

}  // namespace mkii::cli
