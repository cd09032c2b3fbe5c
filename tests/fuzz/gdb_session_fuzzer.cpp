// SPDX-License-Identifier: GPL-3.0-or-later
// A whole GDB server session on arbitrary bytes from a client: the packet reader, the
// session and the target, through the agent, against the simulated emulator. Whatever the
// client sends, the server must not crash, must reply within the packet size, and must never
// leave the chip with JTAG switched off.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run_state.h"
#include "commands/device_descriptor.h"
#include "link/emulator_device.h"
#include "link/usb_access.h"
#include "sim/emulator/bench.h"
#include "sim/emulator/simulated_usb.h"
#include "tools/gdbserver/gdb_session.h"
#include "tools/gdbserver/rsp_packet.h"

namespace {

constexpr std::size_t kMostPackets = 64;  // a bounded session per input
constexpr uint8_t kJtagenMask = 0x40;     // in the high fuse of the ATmega128

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The agent as a freshly loaded one, connected to a fresh simulated chip.
const DebugAgentTable& FreshConnectedAgent() {
  static DebugAgentTable table{};
  mkii::Breaks() = {};
  mkii::SetTargetRunState(mkii::kTargetIdle);
  mkii::DestroyFlashPageCache();
  mkii::ReleaseEmulatorDevice();
  mkii::usb::InstallUsbAccessFactory(mkii::sim::CreateSimulatedUsbAccess);
  mkii::sim::Bench::Instance().Reset();
  table = {};
  GetYGR(&table);  // no host window: the report lines are dropped
  const auto block = mkii::BuildDeviceDescriptorBlock(mkii::DefaultDeviceProfile());
  Check(table.Connect(block.data()) == 0);
  mkii::ClearUnnumberedBreaks();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mkii;
  const DebugAgentTable& agent = FreshConnectedAgent();
  gdb::Target target(agent, DefaultDeviceProfile());
  Check(target.ReadConfiguration() == 0);
  gdb::GdbSession session(target, [] { return std::vector<std::string>{}; });
  gdb::PacketReader reader;
  std::vector<gdb::Input> inputs;
  reader.Feed(std::string_view(reinterpret_cast<const char*>(data), size), inputs);
  std::size_t packets = 0;
  for (const gdb::Input& input : inputs) {
    if (input.kind != gdb::InputKind::Packet) continue;
    if (++packets > kMostPackets) break;
    const gdb::Outcome outcome = session.Handle(input.payload);
    for (const std::string& reply : outcome.replies) Check(reply.size() <= gdb::kMaxPayload);
    // A run needs the server's thread; the session's other packets go on without it.
    if (outcome.next == gdb::NextStep::Detach || outcome.next == gdb::NextStep::Kill) break;
  }
  session.End();
  // No packet stream may cut the emulator off the part.
  const uint8_t high = sim::Bench::Instance().Emulator().Target().ReadByte(sim::TargetMemory::Fuses, 1);
  Check((high & kJtagenMask) == 0);
  return 0;
}
