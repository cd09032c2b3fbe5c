// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/debugwire_fuse.h"

#include <cstdio>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>

#include "devices/fuse_bits.h"
#include "platform/environment.h"
#include "programming/programming_session.h"
#include "programming/target_access.h"
#include "programming/text.h"

namespace mkii {
namespace {

SessionRequest IspRequest(const DeviceProfile& part, bool force, const ToolHints& hints,
                          std::optional<uint32_t> ispClockKhz) {
  SessionRequest request;
  if (ispClockKhz) {
    request.ispClockKhz = *ispClockKhz;
    request.raiseIspClock = false;
  }
  request.device = &part;
  request.force = force;
  request.via = ProgrammingInterface::Isp;
  request.hints = hints;
  return request;
}

void Require(AgentStatus status, const std::string& what) {
  if (status != 0) throw std::runtime_error(what + " over ISP " + DescribeStatus(status));
}

ChipConfiguration Read(const ProgrammingSession& session) {
  ChipConfiguration read;
  read.fuses.assign(session.Part().FuseCount(), 0);
  Require(ReadTargetMemory(session, kMemoryFuses, 0, read.fuses), "reading the fuses");
  Require(ReadTargetMemory(session, kMemoryLockBits, 0, std::span(&read.lock, 1)), "reading the lock byte");
  read.signature = session.Signature();
  return read;
}

const FuseFieldInfo& DwenField(const DeviceProfile& part) {
  const FuseFieldInfo* dwen = FindFuseField(part, "DWEN");
  if (dwen == nullptr) throw std::runtime_error("the " + std::string(part.name) + " has no debugWIRE (no DWEN fuse)");
  return *dwen;
}

// Writes the byte that holds DWEN and reads all fuses back.
ChipConfiguration WriteDwenByte(const ProgrammingSession& session, const FuseFieldInfo& dwen, uint8_t value,
                                const std::string& tool) {
  constexpr const char* kNames[] = {"low", "high", "extended"};
  const std::string what =
      std::string("the ") + (dwen.byte < std::size(kNames) ? kNames[dwen.byte] : "unknown") + " fuse " + HexByte(value);
  const std::string prefix = MessagePrefix(tool.c_str());
  std::fprintf(stderr, "%swriting %s over ISP\n", prefix.empty() ? "" : (prefix + ": ").c_str(), what.c_str());
  const std::array<uint8_t, 1> byte{value};
  const AgentStatus written = WriteTargetMemory(session, kMemoryFuses, dwen.byte, byte);
  ChipConfiguration found = Read(session);
  if (found.fuses[dwen.byte] != value) {
    throw std::runtime_error("writing " + what + ": it reads back " + HexByte(found.fuses[dwen.byte]) +
                             (written != 0 ? " (" + DescribeStatus(written) + ")" : ""));
  }
  return found;
}

// The lock-out guard looks at every DWEN change; programming DWEN, its own hazard is what was
// asked for, and the lock bits LB must be unprogrammed, or the part would answer neither ISP
// (DWEN) nor debugWIRE (LB).
void CheckDwenChange(const DeviceProfile& part, const ChipConfiguration& current, std::span<const uint8_t> wanted,
                     bool programmed, const std::string& eraseCommand) {
  const std::string refusing = std::string("refusing to ") + (programmed ? "program" : "unprogram") + " DWEN: ";
  if (programmed && LockBlocksProgramming(part, current.lock)) {
    throw std::runtime_error(refusing + "the lock byte is " + HexByte(current.lock) +
                             ", and debugWIRE does not start with LB programmed, while DWEN keeps ISP out: the part "
                             "would answer neither; erase the chip first" +
                             (eraseCommand.empty() ? "" : " (" + eraseCommand + ")"));
  }
  if (const PartBits* bits = FindPartBits(part.name)) {
    std::vector<std::string> hazards = FuseWriteHazards(*bits, current.fuses, wanted, ProgrammingInterface::Isp);
    std::erase_if(hazards, [](const std::string& hazard) { return hazard.starts_with("DWEN "); });
    if (!hazards.empty()) throw std::runtime_error(refusing + hazards.front());
  }
}

}  // namespace

bool DwenProgrammed(const DeviceProfile& part, const ChipConfiguration& configuration) {
  const FuseFieldInfo* dwen = FindFuseField(part, "DWEN");
  return dwen != nullptr && dwen->byte < configuration.fuses.size() &&
         (configuration.fuses[dwen->byte] & dwen->mask) == 0;
}

ChipConfiguration ReadConfigurationOverIsp(const DeviceProfile& part, bool force, const ToolHints& hints,
                                           std::optional<uint32_t> ispClockKhz) {
  ProgrammingSession session(IspRequest(part, force, hints, ispClockKhz));
  ChipConfiguration read = Read(session);
  session.Close();
  return read;
}

namespace {

ChipConfiguration ChangeDwen(const DeviceProfile& part, bool force, const ToolHints& hints,
                             std::optional<uint32_t> ispClockKhz, bool programmed) {
  const FuseFieldInfo& dwen = DwenField(part);
  ProgrammingSession session(IspRequest(part, force, hints, ispClockKhz));
  ChipConfiguration current = Read(session);
  if (DwenProgrammed(part, current) != programmed) {
    std::vector<uint8_t> wanted = current.fuses;
    wanted[dwen.byte] =
        static_cast<uint8_t>(programmed ? wanted[dwen.byte] & ~dwen.mask : wanted[dwen.byte] | dwen.mask);
    CheckDwenChange(part, current, wanted, programmed, hints.eraseCommand);
    current = WriteDwenByte(session, dwen, wanted[dwen.byte], hints.tool);
  }
  session.Close();
  return current;
}

}  // namespace

ChipConfiguration ProgramDwen(const DeviceProfile& part, bool force, const ToolHints& hints,
                              std::optional<uint32_t> ispClockKhz) {
  return ChangeDwen(part, force, hints, ispClockKhz, true);
}

void UnprogramDwen(const DeviceProfile& part, bool force, const ToolHints& hints, std::optional<uint32_t> ispClockKhz) {
  ChangeDwen(part, force, hints, ispClockKhz, false);
}

}  // namespace mkii
