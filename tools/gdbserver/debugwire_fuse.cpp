// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/gdbserver/debugwire_fuse.h"

#include <cstdio>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>

#include "devices/fuse_bits.h"
#include "platform/environment.h"
#include "tools/gdbserver/rsp_packet.h"
#include "tools/mkii/programming_session.h"
#include "tools/mkii/target_access.h"

namespace mkii::gdb {
namespace {

using cli::ProgrammingSession;

cli::SessionRequest IspRequest(const DeviceProfile& part, bool force) {
  cli::SessionRequest request;
  request.device = &part;
  request.force = force;
  request.via = ProgrammingInterface::Isp;
  return request;
}

void Require(AgentStatus status, const std::string& what) {
  if (status != 0) throw std::runtime_error(what + " over ISP " + cli::DescribeStatus(status));
}

Configuration Read(const ProgrammingSession& session) {
  Configuration read;
  read.fuses.assign(session.Part().FuseCount(), 0);
  Require(cli::ReadTargetMemory(session, kMemoryFuses, 0, read.fuses), "reading the fuses");
  Require(cli::ReadTargetMemory(session, kMemoryLockBits, 0, std::span(&read.lock, 1)), "reading the lock byte");
  read.signature = session.Signature();
  return read;
}

const FuseFieldInfo& DwenField(const DeviceProfile& part) {
  const FuseFieldInfo* dwen = FindFuseField(part, "DWEN");
  if (dwen == nullptr) throw std::runtime_error("the " + std::string(part.name) + " has no debugWIRE (no DWEN fuse)");
  return *dwen;
}

// Writes the byte that holds DWEN and reads all fuses back.
Configuration WriteDwenByte(const ProgrammingSession& session, const FuseFieldInfo& dwen, uint8_t value) {
  constexpr const char* kNames[] = {"low", "high", "extended"};
  const std::string what =
      std::string("the ") + (dwen.byte < std::size(kNames) ? kNames[dwen.byte] : "unknown") + " fuse " + HexByte(value);
  std::fprintf(stderr, "%s: writing %s over ISP\n", MessagePrefix("mkii gdbserver").c_str(), what.c_str());
  const std::array<uint8_t, 1> byte{value};
  const AgentStatus written = cli::WriteTargetMemory(session, kMemoryFuses, dwen.byte, byte);
  Configuration found = Read(session);
  if (found.fuses[dwen.byte] != value) {
    throw std::runtime_error("writing " + what + ": it reads back " + HexByte(found.fuses[dwen.byte]) +
                             (written != 0 ? " (" + cli::DescribeStatus(written) + ")" : ""));
  }
  return found;
}

// The lock-out guard looks at every DWEN change; programming DWEN, its own hazard is what was
// asked for, and the lock bits LB must be unprogrammed, or the part would answer neither ISP
// (DWEN) nor debugWIRE (LB).
void CheckDwenChange(const DeviceProfile& part, const Configuration& current, std::span<const uint8_t> wanted,
                     bool programmed) {
  const std::string refusing = std::string("refusing to ") + (programmed ? "program" : "unprogram") + " DWEN: ";
  if (programmed && LockBlocksProgramming(part, current.lock)) {
    throw std::runtime_error(refusing + "the lock byte is " + HexByte(current.lock) +
                             ", and debugWIRE does not start with LB programmed, while DWEN keeps ISP out: the part "
                             "would answer neither; erase the chip first (mkii erase)");
  }
  if (const PartBits* bits = FindPartBits(part.name)) {
    std::vector<std::string> hazards = FuseWriteHazards(*bits, current.fuses, wanted, ProgrammingInterface::Isp);
    std::erase_if(hazards, [](const std::string& hazard) { return hazard.starts_with("DWEN "); });
    if (!hazards.empty()) throw std::runtime_error(refusing + hazards.front());
  }
}

}  // namespace

bool DwenProgrammed(const DeviceProfile& part, const Configuration& configuration) {
  const FuseFieldInfo* dwen = FindFuseField(part, "DWEN");
  return dwen != nullptr && dwen->byte < configuration.fuses.size() &&
         (configuration.fuses[dwen->byte] & dwen->mask) == 0;
}

Configuration ReadConfigurationOverIsp(const DeviceProfile& part, bool force) {
  ProgrammingSession session(IspRequest(part, force));
  Configuration read = Read(session);
  session.Close();
  return read;
}

namespace {

Configuration ChangeDwen(const DeviceProfile& part, bool force, bool programmed) {
  const FuseFieldInfo& dwen = DwenField(part);
  ProgrammingSession session(IspRequest(part, force));
  Configuration current = Read(session);
  if (DwenProgrammed(part, current) != programmed) {
    std::vector<uint8_t> wanted = current.fuses;
    wanted[dwen.byte] =
        static_cast<uint8_t>(programmed ? wanted[dwen.byte] & ~dwen.mask : wanted[dwen.byte] | dwen.mask);
    CheckDwenChange(part, current, wanted, programmed);
    current = WriteDwenByte(session, dwen, wanted[dwen.byte]);
  }
  session.Close();
  return current;
}

}  // namespace

Configuration ProgramDwen(const DeviceProfile& part, bool force) { return ChangeDwen(part, force, true); }

void UnprogramDwen(const DeviceProfile& part, bool force) { ChangeDwen(part, force, false); }

}  // namespace mkii::gdb
