// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One gdb client's packets turned into calls of the target: each packet gives the replies
// to send and, for the packets that resume or end the session, what the server does next.
// Running the target is the server's part, since it needs a thread of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/gdbserver/flash_loader.h"
#include "tools/gdbserver/target.h"

namespace mkii::gdb {

enum class NextStep {
  Reply,      // send the replies and read on
  Continue,   // send the replies, then run the target until it stops
  StepRange,  // send the replies, then StepInRange on the run thread, and the stop reply
  Detach,     // send the replies, let the target run free and end the session
  Kill,       // end the session, target stopped
  Quit,       // send the replies, then end the session and the server (debugWIRE switched off)
};

// monitor debugwire disable, which the server carries out: the text for gdb. Empty: not
// offered (JTAG).
using DisableDebugWireHook = std::function<std::string()>;

struct Outcome {
  NextStep next = NextStep::Reply;
  std::vector<std::string> replies;  // payloads, in order (O packets before the last)
};

class GdbSession {
 public:
  // reportLines hands over the agent's report lines gathered so far (sent as O packets
  // where gdb takes them).
  GdbSession(Target& target, std::function<std::vector<std::string>()> reportLines,
             DisableDebugWireHook disableDebugWire = {})
      : target_(target),
        loader_(target),
        reportLines_(std::move(reportLines)),
        disableDebugWire_(std::move(disableDebugWire)) {}

  Outcome Handle(std::string_view packet);
  // What gdb's console is to show next: the agent's report lines and the target's notices.
  std::vector<std::string> ConsoleLines();
  // The stop reply after a run or a step: T02 after an interrupt, else T05 with the cause.
  std::string StopReply(bool interrupted);
  bool AckMode() const { return ackMode_; }
  // Called before the target runs, so the stop can name a watchpoint.
  void PrepareRun() {
    target_.ReleaseParkedBreaks();
    target_.SnapshotWatched();
  }
  // vCont;r: steps while the program counter stays in the range the packet named and no
  // program breakpoint is reached, until stop is set. Reads only the program counter between
  // the steps; the stop reply reads the registers once.
  AgentStatus StepInRange(const std::atomic<bool>& stop);
  // Clears this client's breakpoints and watchpoints from the agent.
  void End() { target_.RemoveAllBreaks(); }

 private:
  std::string ReadRegisters();
  std::string WriteRegisters(std::string_view hex);
  std::string ReadOneRegister(std::string_view arguments);
  std::string WriteOneRegister(std::string_view arguments);
  std::string ReadMemory(std::string_view arguments);
  std::string WriteMemory(std::string_view arguments, bool binary);
  std::string Break(std::string_view arguments, bool insert);
  Outcome Query(std::string_view packet);
  Outcome Verbose(std::string_view packet);
  Outcome Monitor(std::string_view hexCommand);
  std::string MonitorText(const std::string& command, NextStep& next);
  std::string ConfigurationText(uint32_t base, std::size_t count, const char* what);
  std::string MemoryMap() const;
  std::string FlashPacket(std::string_view packet);
  Outcome Step();
  void AddReports(std::vector<std::string>& replies);

  Target& target_;
  FlashLoader loader_;
  std::function<std::vector<std::string>()> reportLines_;
  DisableDebugWireHook disableDebugWire_;
  // The register file read for the last stop reply: gdb asks for it right after.
  std::optional<std::vector<uint8_t>> registers_;
  bool ackMode_ = true;
  bool stepped_ = false;                   // the next stop reply is a step's: no breakpoint or watchpoint cause
  std::pair<uint32_t, uint32_t> range_{};  // vCont;r's [start, end), flash byte addresses
};

// Splits "addr,length" (hex) as the m, M, X and Z packets carry it.
std::optional<std::pair<uint64_t, uint64_t>> ParseAddressLength(std::string_view text);

}  // namespace mkii::gdb
