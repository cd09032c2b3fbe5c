// SPDX-License-Identifier: GPL-3.0-or-later
// info, and the fuse and lock byte commands: direct one-request accesses, as on the tool
// window's pages, with the lock-out guard in front of every write.

#include <algorithm>
#include <bit>
#include <cctype>
#include <iterator>
#include <optional>

#include "agent/callbacks.h"
#include "devices/fuse_bits.h"
#include "sim/emulator/bench.h"
#include "tools/mkii/cli_error.h"
#include "tools/mkii/operations.h"
#include "tools/mkii/target_access.h"
#include "tools/mkii/text.h"
#include "tools/mkii/values.h"

namespace mkii::cli {
namespace {

// Fuse bytes by their index in fuse memory.
const char* FuseName(size_t index) {
  constexpr const char* kNames[] = {"low", "high", "extended"};
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

std::vector<uint8_t> ReadBytes(const ProgrammingSession& session, uint32_t type, uint32_t count, const char* what) {
  std::vector<uint8_t> bytes(count);
  if (const AgentStatus status = ReadTargetMemory(session, type, 0, bytes); status != kStatusOk) {
    throw TargetError(std::string("reading the ") + what + " " + DescribeStatus(status));
  }
  return bytes;
}

// readCommand: the mkii command that shows what the chip holds after a lost reply.
void WriteBytes(const ProgrammingSession& session, uint32_t type, const std::vector<uint8_t>& bytes, const char* what,
                const char* readCommand) {
  if (const AgentStatus status = WriteTargetMemory(session, type, 0, bytes); status != kStatusOk) {
    const std::string maybe = WriteMayHaveHappened(status) ? std::string(": the ") + what + " may have been written; " +
                                                                 readCommand + " shows what the chip holds"
                                                           : "";
    throw TargetError(std::string("writing the ") + what + " " + DescribeStatus(status) + maybe);
  }
}

// "low 0xE1, high 0x99, extended 0xFD"
std::string FuseText(std::span<const uint8_t> fuses) {
  std::string text;
  for (size_t i = 0; i < fuses.size(); ++i) {
    text += (i ? ", " : "") + std::string(FuseName(i)) + " " + HexByte(fuses[i]);
  }
  return text;
}

const PartBits* BitsOf(const ProgrammingSession& session) { return FindPartBits(session.Part().name); }

Json FieldsJson(const std::vector<DecodedField>& fields) {
  Json list = Json::Array();
  for (const DecodedField& field : fields) {
    list.Push(Json::Object().Set("name", field.name).Set("bits", field.bits).Set("meaning", field.meaning));
  }
  return list;
}

void ShowFields(Output& output, const std::vector<DecodedField>& fields) {
  for (const DecodedField& field : fields) {
    output.Line(Format("  %-10s %-8s %s", field.name.c_str(), field.bits.c_str(), field.meaning.c_str()));
  }
}

std::vector<DecodedField> FuseFields(const ProgrammingSession& session, std::span<const uint8_t> fuses) {
  const PartBits* bits = BitsOf(session);
  return bits ? DecodeFuses(*bits, fuses) : std::vector<DecodedField>{};
}

std::vector<DecodedField> LockFields(const ProgrammingSession& session, uint8_t lock) {
  const PartBits* bits = BitsOf(session);
  return bits ? DecodeLock(*bits, lock) : std::vector<DecodedField>{};
}

Json FuseJson(const ProgrammingSession& session, std::span<const uint8_t> fuses) {
  Json json = Json::Object();
  for (size_t i = 0; i < fuses.size(); ++i) json.Set(FuseName(i), fuses[i]);
  return json.Set("fields", FieldsJson(FuseFields(session, fuses)));
}

Json LockJson(const ProgrammingSession& session, uint8_t lock) {
  return Json::Object().Set("value", lock).Set("fields", FieldsJson(LockFields(session, lock)));
}

void ShowFuses(const OperationContext& context, std::span<const uint8_t> fuses) {
  context.output.Line("Fuses       " + FuseText(fuses));
  ShowFields(context.output, FuseFields(context.session, fuses));
}

void ShowLock(const OperationContext& context, uint8_t lock) {
  context.output.Line("Lock byte   " + HexByte(lock));
  ShowFields(context.output, LockFields(context.session, lock));
}

// Bits of a fuse byte that no field uses: they read as 1 and must be written as 1.
uint8_t UnusedBits(const PartBits* bits, uint8_t byte) {
  if (bits == nullptr) return 0;
  uint8_t used = 0;
  for (const FuseField& field : bits->fuses) {
    if (field.byte == byte) used = static_cast<uint8_t>(used | field.mask);
  }
  return static_cast<uint8_t>(~used);
}

void CheckFuseValues(const ProgrammingSession& session, const std::vector<uint8_t>& values, const std::string& source) {
  const DeviceProfile& part = session.Part();
  if (values.size() != part.FuseCount()) {
    const std::string given = source.empty() ? Format("%zu values given", values.size())
                                             : Format("but %s holds %zu", source.c_str(), values.size());
    throw UsageError(Format("the %s has %u fuse bytes (%s), %s", std::string(part.name).c_str(), part.FuseCount(),
                            part.hasExtendedFuse ? "LOW HIGH EXT" : "LOW HIGH", given.c_str()));
  }
  const PartBits* bits = BitsOf(session);
  for (size_t i = 0; i < values.size(); ++i) {
    const uint8_t unused = UnusedBits(bits, static_cast<uint8_t>(i));
    if ((values[i] & unused) != unused) {
      throw UsageError(Format("the bits 0x%02X of the %s fuse are unused and must be 1 (0x%02X, not 0x%02X)", unused,
                              FuseName(i), values[i] | unused, values[i]));
    }
  }
}

// Refuses what the guard finds, unless allowed; then each hazard is a warning.
void Guard(const OperationContext& context, const std::vector<std::string>& hazards, const std::string& what) {
  if (hazards.empty()) return;
  if (!context.allowLockout) {
    std::string reasons;
    for (const std::string& hazard : hazards) reasons += (reasons.empty() ? "" : "; ") + hazard;
    throw UsageError("refusing to write " + what + ": " + reasons + " (pass --allow-lockout to write it anyway)");
  }
  for (const std::string& hazard : hazards) context.output.Warning(hazard);
}

// The first byte that differs, as "the high fuse is 0x19, expected 0x99".
std::optional<std::string> FuseDifference(std::span<const uint8_t> found, std::span<const uint8_t> expected) {
  for (size_t i = 0; i < expected.size(); ++i) {
    if (found[i] != expected[i]) {
      return Format("the %s fuse is 0x%02X, expected 0x%02X", FuseName(i), found[i], expected[i]);
    }
  }
  return std::nullopt;
}

Json BytesJson(std::span<const uint8_t> bytes) {
  Json list = Json::Array();
  for (const uint8_t byte : bytes) list.Push(byte);
  return list;
}

std::string EmulatorFirmware(const EmulatorIdentity::Processor& processor) {
  return Format("%u.%02u", processor.firmwareMajor, processor.firmwareMinor);
}

Json ProcessorJson(const EmulatorIdentity::Processor& processor) {
  return Json::Object()
      .Set("firmware", EmulatorFirmware(processor))
      .Set("boot_loader", processor.bootLoader)
      .Set("hardware", processor.hardware);
}

// Whether the simulated target runs its program.
void ShowSimulation(const OperationContext& context, Json& record) {
  sim::SimulatedEmulator& emulator = sim::Bench::Instance().Emulator();
  const bool core = emulator.Target().ExecutesCode();
  const std::string model =
      core ? "CPU core (simavr)" : std::string("memory only (") + sim::MemoryOnlyReason(emulator.Profile()) + ")";
  context.output.Line("Simulation  " + model);
  record.Set("simulation", core ? "core" : "memory");
}

void ShowEmulator(const OperationContext& context, Json& record) {
  const EmulatorIdentity& emulator = context.session.Emulator();
  context.output.Line("Emulator    " + emulator.deviceId + (context.simulated ? " (simulated)" : "") +
                      ", serial number " + emulator.serialNumber);
  context.output.Line(Format("Firmware    master %s, slave %s (boot loaders 0x%02X, 0x%02X; hardware %u, %u)",
                             EmulatorFirmware(emulator.master).c_str(), EmulatorFirmware(emulator.slave).c_str(),
                             emulator.master.bootLoader, emulator.slave.bootLoader, emulator.master.hardware,
                             emulator.slave.hardware));
  if (context.simulated) ShowSimulation(context, record);
  record.Set("emulator", Json::Object()
                             .Set("device_id", emulator.deviceId)
                             .Set("simulated", context.simulated)
                             .Set("serial_number", emulator.serialNumber)
                             .Set("protocol_version", emulator.protocolVersion)
                             .Set("master", ProcessorJson(emulator.master))
                             .Set("slave", ProcessorJson(emulator.slave)));
}

void ShowPart(const OperationContext& context, Json& record) {
  const ProgrammingSession& session = context.session;
  const uint32_t id = session.JtagId();
  context.output.Line("Part        " + std::string(session.Part().name) +
                      (session.PartDetected() ? " (detected)" : " (named with --device)"));
  context.output.Line("Signature   " + HexBytes(session.Signature()));
  if (session.Interface() == ProgrammingInterface::Isp) {
    context.output.Line(Format("Interface   ISP, SCK %u kHz", session.IspClockKhz()));
  } else {
    context.output.Line(Format("JTAG ID     0x%08X (part number 0x%04X, revision %u, manufacturer 0x%03X)", id,
                               (id >> 12) & 0xFFFF, id >> 28, (id >> 1) & 0x7FF));
  }
  const std::optional<uint16_t> voltage = session.TargetVoltageMv();
  context.output.Line(voltage ? Format("Target      %.2f V", *voltage / 1000.0) : "Target      voltage unknown");
  record.Set("part", session.Part().name)
      .Set("detected", session.PartDetected())
      .Set("signature", HexBytes(session.Signature()))
      .Set("interface", session.Interface() == ProgrammingInterface::Isp ? "isp" : "jtag")
      .Set("jtag_id", id)
      .Set("target_voltage_mv", voltage ? Json(*voltage) : Json());
}

bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::toupper(x) == std::toupper(y); });
}

// The byte and bits a field name stands for; a combined field ("SUT/CKSEL") also by either
// of its names.
std::optional<std::pair<uint8_t, uint8_t>> FindField(const PartBits& bits, std::string_view name) {
  for (const FuseField& field : bits.fuses) {
    if (SameName(field.name, name)) return std::pair{field.byte, field.mask};
    const size_t slash = field.name.find('/');
    if (field.splitMask == 0 || slash == std::string_view::npos) continue;
    if (SameName(field.name.substr(0, slash), name)) {
      return std::pair{field.byte, static_cast<uint8_t>(field.mask & ~field.splitMask)};
    }
    if (SameName(field.name.substr(slash + 1), name)) return std::pair{field.byte, field.splitMask};
  }
  return std::nullopt;
}

std::string FieldNames(const PartBits& bits) {
  std::string names;
  for (const FuseField& field : bits.fuses) names += (names.empty() ? "" : ", ") + std::string(field.name);
  return names;
}

// A field's value as fuses read shows its bits ("0", "01", "10/0001"), or as a 0x or 0b
// number; decimal would read "10" as ten where the bits mean two.
uint8_t FieldValue(const FieldSetting& setting, int width) {
  std::string digits;
  std::ranges::copy_if(setting.value, std::back_inserter(digits), [](char c) { return c != '/'; });
  const bool bits = !digits.empty() && std::ranges::all_of(digits, [](char c) { return c == '0' || c == '1'; });
  std::optional<uint64_t> value;
  if (bits && static_cast<int>(digits.size()) == width) {
    value = std::stoul(digits, nullptr, 2);
  } else if (!bits && (setting.value.starts_with("0x") || setting.value.starts_with("0b"))) {
    value = ParseNumber(setting.value, (1u << width) - 1);
  }
  if (!value) {
    throw UsageError(
        Format("%s=%s: %s has %d bits; give them as fuses read shows them (0 programmed, 1 not), or "
               "as a 0x or 0b number",
               setting.name.c_str(), setting.value.c_str(), setting.name.c_str(), width));
  }
  return static_cast<uint8_t>(*value);
}

// The field's value laid into its bits of the byte, most significant first.
uint8_t PlaceBits(uint8_t mask, uint8_t value) {
  int next = std::popcount(mask) - 1;
  uint8_t placed = 0;
  for (int bit = 7; bit >= 0; --bit) {
    if ((mask >> bit & 1) == 0) continue;
    if (value >> next & 1) placed = static_cast<uint8_t>(placed | 1 << bit);
    --next;
  }
  return placed;
}

}  // namespace

std::vector<uint8_t> ReadFuseBytes(const ProgrammingSession& session) {
  return ReadBytes(session, kMemoryFuses, session.Part().FuseCount(), "fuses");
}

uint8_t ReadLockByte(const ProgrammingSession& session) {
  return ReadBytes(session, kMemoryLockBits, 1, "lock byte")[0];
}

void ShowInfo(const OperationContext& context) {
  context.reports.Discard();
  Json& record = context.output.Operation("info");
  ShowEmulator(context, record);
  ShowPart(context, record);
  const std::vector<uint8_t> fuses = ReadFuseBytes(context.session);
  const uint8_t lock = ReadLockByte(context.session);
  ShowFuses(context, fuses);
  ShowLock(context, lock);
  record.Set("fuses", FuseJson(context.session, fuses)).Set("lock", LockJson(context.session, lock)).Set("ok", true);
}

void ReadFuses(const OperationContext& context, const OutputFile* file, FileFormat format) {
  context.reports.Discard();
  Json& record = context.output.Operation("fuses read");
  const std::vector<uint8_t> fuses = ReadFuseBytes(context.session);
  ShowFuses(context, fuses);
  record.Set("fuses", FuseJson(context.session, fuses));
  if (file) {
    file->Write(EncodeImageFile(format, fuses));
    record.Set("file", file->Name());
  }
  record.Set("ok", true);
}

void CheckFuseWrite(const OperationContext& context, const std::vector<uint8_t>& wanted, bool erasedFirst,
                    const std::string& source) {
  CheckFuseValues(context.session, wanted, source);
  if (!erasedFirst) {
    const uint8_t lock = ReadLockByte(context.session);
    if (LockBlocksProgramming(context.session.Part(), lock)) {
      throw TargetError("the lock byte " + HexByte(lock) + " stops fuse programming until a chip erase (mkii erase)");
    }
  }
  if (const PartBits* bits = BitsOf(context.session)) {
    Guard(context, FuseWriteHazards(*bits, ReadFuseBytes(context.session), wanted, context.session.Interface()),
          "the fuses " + FuseText(wanted));
  }
}

void ApplyFuses(const OperationContext& context, const std::vector<uint8_t>& wanted) {
  context.reports.Discard();
  Json& record = context.output.Operation("fuses write").Set("wanted", BytesJson(wanted));
  record.Set("before", BytesJson(ReadFuseBytes(context.session)));
  context.output.Step("writing the fuses " + FuseText(wanted));
  WriteBytes(context.session, kMemoryFuses, wanted, "fuses", "mkii fuses read");
  const std::vector<uint8_t> after = ReadFuseBytes(context.session);
  record.Set("after", BytesJson(after));
  if (const auto difference = FuseDifference(after, wanted)) {
    throw TargetError("the fuses did not take the new values: " + *difference);
  }
  record.Set("ok", true);
  context.output.Line("Wrote the fuses " + FuseText(wanted) + ": OK (read back and verified)");
  ShowFields(context.output, FuseFields(context.session, after));
}

void WriteFuses(const OperationContext& context, const std::vector<uint8_t>& wanted, const std::string& source) {
  context.reports.Discard();
  CheckFuseWrite(context, wanted, false, source);
  ApplyFuses(context, wanted);
}

void VerifyFuses(const OperationContext& context, const std::vector<uint8_t>& expected, const std::string& source) {
  context.reports.Discard();
  Json& record = context.output.Operation("fuses verify").Set("expected", BytesJson(expected));
  CheckFuseValues(context.session, expected, source);
  const std::vector<uint8_t> found = ReadFuseBytes(context.session);
  record.Set("found", BytesJson(found));
  if (const auto difference = FuseDifference(found, expected)) throw TargetError("fuses differ: " + *difference);
  record.Set("ok", true);
  context.output.Line("Verified the fuses " + FuseText(expected) + ": OK");
}

void ReadLock(const OperationContext& context, const OutputFile* file, FileFormat format) {
  context.reports.Discard();
  Json& record = context.output.Operation("lock read");
  const uint8_t lock = ReadLockByte(context.session);
  ShowLock(context, lock);
  record.Set("lock", LockJson(context.session, lock));
  if (file) {
    file->Write(EncodeImageFile(format, std::span(&lock, 1)));
    record.Set("file", file->Name());
  }
  record.Set("ok", true);
}

void CheckLockWrite(const OperationContext& context, uint8_t wanted, bool erasedFirst) {
  if ((wanted & 0xC0) != 0xC0) {
    throw UsageError(
        Format("bits 7 and 6 of the lock byte are unused and must be 1 (0x%02X, not 0x%02X)", wanted | 0xC0, wanted));
  }
  const uint8_t current = erasedFirst ? context.session.Part().lockByte : ReadLockByte(context.session);
  if ((wanted & ~current) != 0) {
    throw UsageError(
        Format("the lock byte is 0x%02X: lock bits cannot be unprogrammed (set back to 1) without a "
               "chip erase, as 0x%02X would",
               current, wanted));
  }
  Guard(context, LockWriteHazards(context.session.Part(), wanted), "the lock byte " + HexByte(wanted));
}

void ApplyLock(const OperationContext& context, uint8_t wanted) {
  context.reports.Discard();
  Json& record = context.output.Operation("lock write").Set("wanted", wanted);
  record.Set("before", ReadLockByte(context.session));
  context.output.Step("writing the lock byte " + HexByte(wanted));
  WriteBytes(context.session, kMemoryLockBits, {wanted}, "lock byte", "mkii lock read");
  const uint8_t after = ReadLockByte(context.session);
  record.Set("after", after);
  if (after != wanted) {
    throw TargetError(Format("the lock byte did not take the new value: it is 0x%02X, expected 0x%02X", after, wanted));
  }
  record.Set("ok", true);
  context.output.Line("Wrote the lock byte " + HexByte(wanted) + ": OK (read back and verified)");
  ShowFields(context.output, LockFields(context.session, after));
}

void WriteLock(const OperationContext& context, uint8_t wanted) {
  context.reports.Discard();
  CheckLockWrite(context, wanted, false);
  ApplyLock(context, wanted);
}

void VerifyLock(const OperationContext& context, uint8_t expected) {
  context.reports.Discard();
  Json& record = context.output.Operation("lock verify").Set("expected", expected);
  const uint8_t found = ReadLockByte(context.session);
  record.Set("found", found);
  if (found != expected) {
    throw TargetError(Format("lock byte differs: it is 0x%02X, expected 0x%02X", found, expected));
  }
  record.Set("ok", true);
  context.output.Line("Verified the lock byte " + HexByte(expected) + ": OK");
}

void WriteSomeFuses(const OperationContext& context, const NamedFuseBytes& wanted) {
  context.reports.Discard();
  std::vector<uint8_t> fuses = ReadFuseBytes(context.session);
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (!wanted[i]) continue;
    if (i >= fuses.size()) {
      throw UsageError("the " + std::string(context.session.Part().name) + " has no " + FuseName(i) + " fuse");
    }
    fuses[i] = *wanted[i];
  }
  WriteFuses(context, fuses);
}

FieldSetting ParseFieldSetting(const std::string& text) {
  const size_t equals = text.find('=');
  if (equals == 0 || equals == std::string::npos || equals + 1 == text.size()) {
    throw UsageError(text + ": a fuse field is set as NAME=BITS, for example JTAGEN=0 or BOOTSZ=01");
  }
  return {text.substr(0, equals), text.substr(equals + 1)};
}

void SetFuseFields(const OperationContext& context, const std::vector<FieldSetting>& settings) {
  context.reports.Discard();
  const PartBits* bits = BitsOf(context.session);
  const std::string part(context.session.Part().name);
  if (bits == nullptr) throw UsageError("the fuse fields of the " + part + " are not known: use mkii fuses write");
  std::vector<uint8_t> fuses = ReadFuseBytes(context.session);
  for (const FieldSetting& setting : settings) {
    const auto field = FindField(*bits, setting.name);
    if (!field || field->first >= fuses.size()) {
      throw UsageError("the " + part + " has no fuse field " + setting.name + " (its fields: " + FieldNames(*bits) +
                       ")");
    }
    const auto [byte, mask] = *field;
    const uint8_t value = PlaceBits(mask, FieldValue(setting, std::popcount(mask)));
    fuses[byte] = static_cast<uint8_t>((fuses[byte] & ~mask) | value);
  }
  WriteFuses(context, fuses);
}

}  // namespace mkii::cli
