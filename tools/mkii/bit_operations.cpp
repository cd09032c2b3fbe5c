// SPDX-License-Identifier: GPL-3.0-or-later
// The fuse and lock byte commands: direct one-request accesses, as on the tool
// window's pages, with the lock-out guard in front of every write.

#include <algorithm>
#include <bit>
#include <cctype>
#include <iterator>
#include <optional>

#include "agent/callbacks.h"
#include "devices/fuse_bits.h"
#include "devices/isp_hazards.h"
#include "programming/cli_error.h"
#include "programming/target_access.h"
#include "programming/text.h"
#include "tools/mkii/operations.h"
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
                const char* readCommand, uint32_t address = 0) {
  if (const AgentStatus status = WriteTargetMemory(session, type, address, bytes); status != kStatusOk) {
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

Json PartFuseJson(const DeviceProfile& part, std::span<const uint8_t> fuses) {
  Json json = Json::Object();
  for (size_t i = 0; i < fuses.size(); ++i) json.Set(FuseName(i), fuses[i]);
  const PartBits* bits = FindPartBits(part.name);
  return json.Set("fields", FieldsJson(bits ? DecodeFuses(*bits, fuses) : std::vector<DecodedField>{}));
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

void CheckFuseValues(const DeviceProfile& part, const std::vector<uint8_t>& values, const std::string& source) {
  if (values.size() != part.FuseCount()) {
    const std::string given = source.empty() ? Format("%zu values given", values.size())
                                             : Format("but %s holds %zu", source.c_str(), values.size());
    throw UsageError(Format("the %s has %u fuse bytes (%s), %s", std::string(part.name).c_str(), part.FuseCount(),
                            part.hasExtendedFuse ? "LOW HIGH EXT" : "LOW HIGH", given.c_str()));
  }
  const PartBits* bits = FindPartBits(part.name);
  for (size_t i = 0; i < values.size(); ++i) {
    const uint8_t unused = UnusedBits(bits, static_cast<uint8_t>(i));
    if ((values[i] & unused) != unused) {
      throw UsageError(Format("the bits 0x%02X of the %s fuse are unused and must be 1 (0x%02X, not 0x%02X)", unused,
                              FuseName(i), values[i] | unused, values[i]));
    }
  }
}

// Refuses what the guard finds, unless allowed; then each hazard is a warning. A dry run
// says what the guard says and goes on. boardClock: naming the board's clock may let it through.
void Guard(const OperationContext& context, const std::vector<std::string>& hazards, const std::string& what,
           bool boardClock = false) {
  const std::string clockAdvice = boardClock ? "name the board's clock with --target-clock, as 16MHz or crystal; " : "";
  std::string reasons;
  for (const std::string& hazard : hazards) reasons += (reasons.empty() ? "" : "; ") + hazard;
  if (context.dryRun) {
    Json list = Json::Array();
    for (const std::string& hazard : hazards) list.Push(hazard);
    Json& record = context.output.Operation("guard").Set("what", what).Set("hazards", std::move(list));
    const bool refused = !hazards.empty() && !context.allowLockout;
    record.Set("ok", !refused).Set("refused", refused);
    if (refused && context.guardRefused) *context.guardRefused = true;
    context.output.Line(
        "The lock-out guard " +
        (hazards.empty() ? "lets " + what + " through"
         : refused ? "would refuse " + what + ": " + reasons + " (" + clockAdvice + "--allow-lockout writes it anyway)"
                   : "lets " + what + " through with --allow-lockout: " + reasons));
    return;
  }
  if (hazards.empty()) return;
  if (!context.allowLockout) {
    throw UsageError("refusing to write " + what + ": " + reasons + " (" + clockAdvice + (boardClock ? "or " : "") +
                     "pass --allow-lockout to write it anyway)");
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

bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::toupper(x) == std::toupper(y); });
}

// Where a field lives: its byte and bits, and for a combined field named whole the number of
// bits fuses read shows before its '/' ("10/0001": 2).
struct FieldPlace {
  uint8_t byte;
  uint8_t mask;
  std::optional<int> slashAfter;
};

// The byte and bits a field name stands for; a combined field ("SUT/CKSEL") also by either
// of its names.
std::optional<FieldPlace> FindField(const PartBits& bits, std::string_view name) {
  for (const FuseField& field : bits.fuses) {
    const auto leading = static_cast<uint8_t>(field.mask & ~field.splitMask);
    if (SameName(field.name, name)) {
      return FieldPlace{field.byte, field.mask, field.splitMask ? std::optional(std::popcount(leading)) : std::nullopt};
    }
    const size_t slash = field.name.find('/');
    if (field.splitMask == 0 || slash == std::string_view::npos) continue;
    if (SameName(field.name.substr(0, slash), name)) return FieldPlace{field.byte, leading, std::nullopt};
    if (SameName(field.name.substr(slash + 1), name)) return FieldPlace{field.byte, field.splitMask, std::nullopt};
  }
  return std::nullopt;
}

std::string FieldNames(const PartBits& bits) {
  std::string names;
  for (const FuseField& field : bits.fuses) names += (names.empty() ? "" : ", ") + std::string(field.name);
  return names;
}

// A field's value as fuses read shows its bits ("0", "01", "10/0001", the '/' only where it
// shows one), or as a 0x or 0b number; decimal would read "10" as ten where the bits mean two.
uint8_t FieldValue(const FieldSetting& setting, int width, std::optional<int> slashAfter) {
  std::string digits;
  std::ranges::copy_if(setting.value, std::back_inserter(digits), [](char c) { return c != '/'; });
  const bool bits = !digits.empty() && std::ranges::all_of(digits, [](char c) { return c == '0' || c == '1'; });
  const size_t slash = setting.value.find('/');
  const bool slashInPlace = slash == std::string::npos || (slashAfter && slash == static_cast<size_t>(*slashAfter) &&
                                                           digits.size() + 1 == setting.value.size());
  const bool prefixed = setting.value.size() > 2 && setting.value[0] == '0' &&
                        std::string_view("xXbB").find(setting.value[1]) != std::string_view::npos;
  std::optional<uint64_t> value;
  if (bits && slashInPlace && static_cast<int>(digits.size()) == width) {
    value = std::stoul(digits, nullptr, 2);
  } else if (!bits && prefixed) {
    value = ParseNumber(setting.value, (1u << width) - 1);
  }
  if (bits && !slashInPlace) {
    throw UsageError(Format("%s=%s: the '/' stands where fuses read shows it%s", setting.name.c_str(),
                            setting.value.c_str(),
                            slashAfter ? Format(", after the first %d bits", *slashAfter).c_str() : " (nowhere here)"));
  }
  if (!value) {
    throw UsageError(
        Format("%s=%s: %s is %d bit%s wide; give %s as fuses read shows %s (0 programmed, 1 not), or "
               "as a 0x or 0b number",
               setting.name.c_str(), setting.value.c_str(), setting.name.c_str(), width, width == 1 ? "" : "s",
               width == 1 ? "it" : "them", width == 1 ? "it" : "them"));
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

Json FuseJson(const ProgrammingSession& session, std::span<const uint8_t> fuses) {
  return PartFuseJson(session.Part(), fuses);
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

std::vector<uint8_t> ReadFuseBytes(const ProgrammingSession& session) {
  return ReadBytes(session, kMemoryFuses, session.Part().FuseCount(), "fuses");
}

uint8_t ReadLockByte(const ProgrammingSession& session) {
  return ReadBytes(session, kMemoryLockBits, 1, "lock byte")[0];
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
  CheckFuseValues(context.session.Part(), wanted, source);
  if (!erasedFirst) {
    const uint8_t lock = ReadLockByte(context.session);
    if (LockBlocksProgramming(context.session.Part(), lock)) {
      throw TargetError("the lock byte " + HexByte(lock) + " stops fuse programming until a chip erase (mkii erase)");
    }
  }
  if (const PartBits* bits = BitsOf(context.session)) {
    const std::vector<uint8_t> current = ReadFuseBytes(context.session);
    std::vector<std::string> hazards =
        FuseWriteHazards(*bits, current, wanted, context.session.Interface(), context.session.NamedBoardClock());
    if (context.session.Interface() == ProgrammingInterface::Isp) {
      for (std::string& hazard :
           IspClockHazards(context.session.Part(), wanted, context.session.IspClockKhz() * 1000)) {
        hazards.push_back(std::move(hazard));
      }
    }
    Guard(context, hazards, "the fuses " + FuseText(wanted), BoardClockConcerns(*bits, current, wanted));
  }
}

void ApplyFuses(const OperationContext& context, const std::vector<uint8_t>& wanted) {
  context.reports.Discard();
  Json& record = context.output.Operation("fuses write").Set("wanted", BytesJson(wanted));
  const std::vector<uint8_t> before = ReadFuseBytes(context.session);
  record.Set("before", BytesJson(before));
  if (context.dryRun) {
    record.Set("ok", true).Set("dry_run", true).Set("fuses", FuseJson(context.session, wanted));
    context.output.Line("Would write the fuses " + FuseText(wanted) + " (now " + FuseText(before) + "):");
    ShowFields(context.output, FuseFields(context.session, wanted));
    return;
  }
  context.output.Step("writing the fuses " + FuseText(wanted));
  // Only the bytes that change: a fuse cell wears with each write.
  for (size_t i = 0; i < wanted.size() && i < before.size(); ++i) {
    if (wanted[i] != before[i]) {
      WriteBytes(context.session, kMemoryFuses, {wanted[i]}, "fuses", "mkii fuses read", static_cast<uint32_t>(i));
    }
  }
  const std::vector<uint8_t> after = ReadFuseBytes(context.session);
  record.Set("after", BytesJson(after));
  if (const auto difference = FuseDifference(after, wanted)) {
    std::string holds;
    if (const PartBits* bits = BitsOf(context.session)) {
      const auto byte = static_cast<uint8_t>(std::ranges::mismatch(after, wanted).in1 - after.begin());
      holds = Format("; the %s fuse now holds ", FuseName(byte)) + DescribeFuseByte(*bits, after, byte);
    }
    throw TargetError("the fuses did not take the new values: " + *difference + holds);
  }
  record.Set("ok", true);
  context.output.Line("Wrote the fuses " + FuseText(wanted) + ": OK (read back and verified; they were " +
                      FuseText(before) + ")");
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
  CheckFuseValues(context.session.Part(), expected, source);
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

uint8_t WithUnusedLockBits(Output& output, uint8_t wanted) {
  constexpr uint8_t kUnused = 0xC0;
  if ((wanted & kUnused) == kUnused) return wanted;
  const auto written = static_cast<uint8_t>(wanted | kUnused);
  output.Note(Format("bits 7 and 6 of the lock byte are unused and written as 1: 0x%02X is 0x%02X", wanted, written));
  return written;
}

void CheckLockWrite(const OperationContext& context, uint8_t wanted, bool erasedFirst,
                    const std::optional<std::vector<uint8_t>>& fusesWritten) {
  const uint8_t current = erasedFirst ? context.session.Part().lockByte : ReadLockByte(context.session);
  if ((wanted & ~current) != 0) {
    throw UsageError(
        Format("the lock byte is 0x%02X: lock bits cannot be unprogrammed (set back to 1) without a "
               "chip erase, as 0x%02X would",
               current, wanted));
  }
  const DeviceProfile& part = context.session.Part();
  const std::vector<uint8_t> fuses = fusesWritten ? *fusesWritten : ReadFuseBytes(context.session);
  Guard(context, LockWriteHazards(part, wanted, fuses), "the lock byte " + HexByte(wanted));
  if (const std::string note = LockModeNote(part, wanted); !note.empty()) context.output.Note(note);
}

void ApplyLock(const OperationContext& context, uint8_t wanted) {
  context.reports.Discard();
  Json& record = context.output.Operation("lock write").Set("wanted", wanted);
  const uint8_t before = ReadLockByte(context.session);
  record.Set("before", before);
  if (context.dryRun) {
    record.Set("ok", true).Set("dry_run", true).Set("lock", LockJson(context.session, wanted));
    context.output.Line("Would write the lock byte " + HexByte(wanted) + " (now " + HexByte(before) + "):");
    ShowFields(context.output, LockFields(context.session, wanted));
    return;
  }
  context.output.Step("writing the lock byte " + HexByte(wanted));
  if (wanted != before) WriteBytes(context.session, kMemoryLockBits, {wanted}, "lock byte", "mkii lock read");
  const uint8_t after = ReadLockByte(context.session);
  record.Set("after", after);
  if (after != wanted) {
    const PartBits* bits = BitsOf(context.session);
    throw TargetError(Format("the lock byte did not take the new value: it is 0x%02X, expected 0x%02X", after, wanted) +
                      (bits ? "; it now holds " + DescribeLockByte(*bits, after) : ""));
  }
  record.Set("ok", true);
  context.output.Line("Wrote the lock byte " + HexByte(wanted) + ": OK (read back and verified; it was " +
                      HexByte(before) + ")");
  ShowFields(context.output, LockFields(context.session, after));
}

void WriteLock(const OperationContext& context, uint8_t value) {
  context.reports.Discard();
  const uint8_t wanted = WithUnusedLockBits(context.output, value);
  CheckLockWrite(context, wanted, false);
  ApplyLock(context, wanted);
}

void VerifyLock(const OperationContext& context, uint8_t value) {
  context.reports.Discard();
  const uint8_t expected = WithUnusedLockBits(context.output, value);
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

void DecodeFuseValues(Output& output, const DeviceProfile& part, const std::vector<uint8_t>& fuses) {
  CheckFuseValues(part, fuses, {});
  const PartBits* bits = FindPartBits(part.name);
  output.Operation("fuses decode").Set("part", part.name).Set("fuses", PartFuseJson(part, fuses)).Set("ok", true);
  output.Line("Fuses       " + FuseText(fuses) + " (" + std::string(part.name) + ")");
  if (!bits) output.Line("  the fuse fields of the " + std::string(part.name) + " are not known");
  ShowFields(output, bits ? DecodeFuses(*bits, fuses) : std::vector<DecodedField>{});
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
    if (!field || field->byte >= fuses.size()) {
      throw UsageError("the " + part + " has no fuse field " + setting.name + " (its fields: " + FieldNames(*bits) +
                       ")");
    }
    const auto [byte, mask, slashAfter] = *field;
    const uint8_t value = PlaceBits(mask, FieldValue(setting, std::popcount(mask), slashAfter));
    fuses[byte] = static_cast<uint8_t>((fuses[byte] & ~mask) | value);
  }
  WriteFuses(context, fuses);
}

}  // namespace mkii::cli
