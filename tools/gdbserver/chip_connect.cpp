// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/gdbserver/chip_connect.h"

#include <stdexcept>
#include <string>

#include "tools/gdbserver/rsp_packet.h"
#include "tools/gdbserver/say.h"
#include "tools/gdbserver/target.h"

namespace mkii::gdb {

AgentStatus ConnectFor(const DebugAgentTable& agent, const DeviceProfile& part) {
  const auto block = BuildDeviceDescriptorBlock(part);
  return agent.Connect(block.data());
}

// Connects, reads the chip's signature and serves the part it is (connecting again for it
// when the first guess was another).
std::unique_ptr<Target> ConnectToChip(const DebugAgentTable& agent, const ServerOptions& options) {
  const DeviceProfile& guess = options.part ? *options.part : DefaultDeviceProfile();
  if (const AgentStatus status = ConnectFor(agent, guess); status != 0) {
    throw std::runtime_error("cannot connect to the emulator over JTAG (status " + std::to_string(status) + ")" +
                             (options.part ? ""
                                           : "; a part without JTAG (ATmega328P, ATtiny85, ...) is debugged "
                                             "over debugWIRE: name it with --device"));
  }
  std::array<uint8_t, 3> signature{};
  const bool read = Target::ReadSignature(agent, signature) == 0;
  const DeviceProfile& part = PartToServe(options, read ? std::optional(signature) : std::nullopt);
  if (&part != &guess) {
    agent.Disconnect();
    if (const AgentStatus status = ConnectFor(agent, part); status != 0) {
      throw std::runtime_error("cannot connect to the emulator for the " + std::string(part.name) + " (status " +
                               std::to_string(status) + ")");
    }
  }
  auto target = std::make_unique<Target>(agent, part, options.allowLockout, options.force);
  target->ReadConfiguration();
  return target;
}

// The emulator's own front end leaves OCDEN unprogrammed when a session ends: on a board it
// draws power for the debug system even when no debugger is attached.
// OCDEN is the server's own change only until gdb writes the fuses: a loaded debug build
// that programs OCDEN keeps it.
void RestoreOnChipDebugging(Target& target, const ServerOptions& options) {
  if (options.keepOcden) return;
  if (target.OnChipDebuggingAskedFor() == true) {
    Say("OCDEN left programmed: the fuses gdb wrote (the loaded program's, say) program it");
  } else if (target.EmulatorLost()) {
    Say("OCDEN left as it is: the emulator is gone");
  } else if (target.SetOnChipDebugging(false) == 0) {
    Say("OCDEN unprogrammed again (--keep-ocden keeps it programmed)");
  } else {
    Say("could not unprogram OCDEN: " + target.TakeProblem());
  }
}

const DeviceProfile& PartToServe(const ServerOptions& options, const std::optional<std::array<uint8_t, 3>>& signature) {
  const DeviceProfile& named = options.part ? *options.part : DefaultDeviceProfile();
  if (!signature) {
    if (!options.part || !options.force) {
      throw std::runtime_error("cannot read the chip's signature in programming mode" +
                               std::string(options.part ? " (--force serves the --device part unchecked)" : ""));
    }
    Say("warning: the chip's signature could not be read; serving the " + std::string(named.name));
    return named;
  }
  if (*signature == named.signature) return named;
  const DeviceProfile* found = FindDeviceBySignature(*signature);
  const std::string chip = (found ? std::string(found->name) + ", " : std::string("a part the table does not know, ")) +
                           "signature " + HexBytes(*signature);
  if (!options.part) {
    if (!found) throw std::runtime_error("the chip is " + chip + ": name the part with --device and --force");
    return *found;
  }
  if (!options.force) {
    throw std::runtime_error("--device " + std::string(named.name) + " (signature " + HexBytes(named.signature) +
                             ") but the chip is " + chip + " (--force serves the --device part all the same)");
  }
  Say("warning: serving the " + std::string(named.name) + " on a chip that is " + chip);
  return named;
}

}  // namespace mkii::gdb
