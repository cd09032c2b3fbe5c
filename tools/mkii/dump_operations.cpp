// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/dump_operations.h"

#include <algorithm>
#include <cctype>

#include "programming/cli_error.h"
#include "programming/target_access.h"
#include "programming/text.h"
#include "tools/mkii/values.h"

namespace mkii::cli {
namespace {

constexpr uint32_t kBytesPerLine = 16;

struct Space {
  const char* name;
  uint32_t type;
  uint32_t start;  // the first address that may be read
  uint32_t end;    // one past the last
};

Space SpaceOf(const DeviceProfile& part, DumpMemory memory) {
  switch (memory) {
    case DumpMemory::Eeprom:
      return {"EEPROM", kMemoryEeprom, 0, part.eepromSize};
    case DumpMemory::Sram:
      return {"SRAM", kMemoryDataSpace, part.sramStart, part.DataSpaceSize()};
    case DumpMemory::Flash:
      break;
  }
  return {"flash", kMemoryFlash, 0, part.flashSize};
}

void CheckRange(const DeviceProfile& part, const Space& space, uint32_t address, uint64_t length) {
  if (address < space.start || address + length > space.end) {
    throw UsageError(Format("0x%X:%llu lies outside the %s of the %s (0x%X to 0x%X)", address,
                            static_cast<unsigned long long>(length), space.name, std::string(part.name).c_str(),
                            space.start, space.end - 1));
  }
}

}  // namespace

std::optional<MemoryRange> ParseRange(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> address = ParseNumber(text.substr(0, colon), UINT32_MAX);
  const std::optional<uint64_t> length = ParseNumber(text.substr(colon + 1), UINT32_MAX);
  if (!address || !length || *length == 0) return std::nullopt;
  return MemoryRange{static_cast<uint32_t>(*address), static_cast<uint32_t>(*length)};
}

std::string HexDump(uint32_t firstAddress, const std::vector<uint8_t>& bytes) {
  std::string text;
  for (std::size_t line = 0; line < bytes.size(); line += kBytesPerLine) {
    text += Format("%05X ", firstAddress + static_cast<uint32_t>(line));
    std::string shown;
    for (std::size_t i = line; i < line + kBytesPerLine; ++i) {
      if (i % 8 == 0) text += ' ';
      text += i < bytes.size() ? Format(" %02x", bytes[i]) : std::string("   ");
      if (i < bytes.size()) shown += std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
    }
    text += "  |" + shown + "|\n";
  }
  return text;
}

void DumpTarget(const OperationContext& context, const OutputFile& file, DumpMemory memory,
                const std::optional<MemoryRange>& range) {
  context.reports.Discard();
  const DeviceProfile& part = context.session.Part();
  const Space space = SpaceOf(part, memory);
  const MemoryRange wanted = range.value_or(MemoryRange{space.start, space.end - space.start});
  CheckRange(part, space, wanted.address, wanted.length);
  if (memory == DumpMemory::Sram && context.session.Interface() == ProgrammingInterface::Isp) {
    throw UsageError("ISP reaches no SRAM: read it over JTAG (or debugWIRE, with mkii gdbserver)");
  }
  Json& record = context.output.Operation("read").Set("memory", space.name).Set("address", wanted.address);
  if (memory == DumpMemory::Sram) context.session.EnterDebugMode();
  std::vector<uint8_t> bytes(wanted.length);
  if (const AgentStatus status = ReadTargetMemory(context.session, space.type, wanted.address, bytes);
      status != kStatusOk) {
    throw TargetError(Format("reading %u bytes of %s at 0x%X ", wanted.length, space.name, wanted.address) +
                      DescribeStatus(status));
  }
  file.Write(HexDump(wanted.address, bytes));
  record.Set("length", wanted.length).Set("file", file.Name()).Set("ok", true);
  if (!file.IsStandardOutput()) {
    context.output.Line(
        Format("Read %u bytes of %s at 0x%X into %s", wanted.length, space.name, wanted.address, file.Name().c_str()));
  }
}

void WriteEepromBytes(const OperationContext& context, uint32_t address, const std::vector<uint8_t>& bytes) {
  context.reports.Discard();
  const DeviceProfile& part = context.session.Part();
  const Space space = SpaceOf(part, DumpMemory::Eeprom);
  CheckRange(part, space, address, bytes.size());
  if (LockBlocksProgramming(part, ReadLockByte(context.session))) {
    throw TargetError("the lock byte stops EEPROM programming until a chip erase (mkii erase)");
  }
  Json& record = context.output.Operation("write").Set("memory", "EEPROM").Set("address", address);
  if (const AgentStatus status = WriteTargetMemory(context.session, kMemoryEeprom, address, bytes);
      status != kStatusOk) {
    throw TargetError("writing the EEPROM " + DescribeStatus(status) +
                      (WriteMayHaveHappened(status) ? ": the bytes may have been written; mkii read --eeprom shows "
                                                      "what the chip holds"
                                                    : ""));
  }
  std::vector<uint8_t> after(bytes.size());
  if (const AgentStatus status = ReadTargetMemory(context.session, kMemoryEeprom, address, after);
      status != kStatusOk) {
    throw TargetError("reading the EEPROM back " + DescribeStatus(status));
  }
  const auto differs = std::ranges::mismatch(after, bytes);
  if (differs.in1 != after.end()) {
    const auto at = static_cast<uint32_t>(address + (differs.in1 - after.begin()));
    throw TargetError(Format("the EEPROM did not take the bytes: 0x%X reads 0x%02X, expected 0x%02X", at, *differs.in1,
                             *differs.in2));
  }
  record.Set("length", static_cast<uint32_t>(bytes.size())).Set("ok", true);
  context.output.Line(Format("Wrote %zu bytes of EEPROM at 0x%X: OK (read back and verified)", bytes.size(), address));
}

}  // namespace mkii::cli
