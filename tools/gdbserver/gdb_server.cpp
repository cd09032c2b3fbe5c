// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/gdbserver/gdb_server.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/console_interrupt.h"
#include "platform/host_window.h"
#include "platform/loaded_library.h"
#include "platform/short_wait.h"
#include "platform/tcp_socket.h"
#include "platform/utf8_path.h"
#include "tools/gdbserver/agent_host.h"
#include "tools/gdbserver/chip_connect.h"
#include "tools/gdbserver/debugwire_server.h"
#include "tools/gdbserver/gdb_session.h"
#include "tools/gdbserver/rsp_packet.h"
#include "tools/gdbserver/say.h"

namespace mkii::gdb {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollStep{100};  // the host window's messages are pumped between steps
constexpr auto kRefusalTime = std::chrono::seconds(2);
constexpr char kRefusal[] = "E.mkii gdbserver: another gdb is connected; this server takes one client at a time";
constexpr uintptr_t kStopModeDefault = 1;

// Run blocks until the target stops, so it gets a thread of its own; its end raises a
// wake-up. Report lines the agent sends from that thread reach the host window only while
// the server's thread pumps, which every wait here does.
// The one run thread, made at the first continue and reused for every one after: a run
// costs no thread creation. The run's end is told from this thread too (the stop reply),
// so a stop reaches gdb without waking the server's thread first.
class RunThread {
 public:
  explicit RunThread(const DebugAgentTable& agent) : agent_(agent) {}
  ~RunThread() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;

  // Runs the target (the agent's Run), or another job that ends when Stopping() is set;
  // then, on the run thread, the end (unless StopAndJoin ended the run).
  void Start(std::function<AgentStatus()> job = {}, std::function<void()> end = {}) {
    done_.Clear();
    active_ = true;
    stopping_ = false;
    abandoned_ = false;
    if (!thread_.joinable()) thread_ = std::thread([this] { Serve(); });
    {
      std::lock_guard lock(mutex_);
      job_ = job ? std::move(job) : [this] { return agent_.Run(1); };
      end_ = std::move(end);
      go_ = true;
    }
    wake_.notify_one();
  }
  const std::atomic<bool>& Stopping() const { return stopping_; }
  bool Active() const { return active_; }
  NativeSocket DoneFd() const { return done_.Native(); }
  // After DoneFd became readable: Run has returned.
  AgentStatus Join() {
    active_ = false;
    return status_;
  }
  // The stop request comes from this (the socket's) thread; it returns once Run has left
  // the running state.
  void RequestStop() {
    stopping_ = true;
    agent_.TargetControl(kControlStop, kStopModeDefault, 0);
  }
  void StopAndJoin() {
    if (!active_) return;
    abandoned_ = true;
    const NativeSocket done = DoneFd();
    do {
      // Asked again until it ends: a request made before Run has started the target is
      // reset by Run (as the agent documents) and would be lost.
      RequestStop();
      MkiiPumpMessages();
    } while (!WaitReadable({&done, 1}, kPollStep)[0]);
    Join();
  }

 private:
  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // gdb's next continue often comes at once (a breakpoint's commands, a script).
      lock.unlock();
      WatchUntil([this] { return go_.load(); }, Clock::now() + kShortWait);
      lock.lock();
      wake_.wait(lock, [this] { return go_ || quit_; });
      if (quit_) return;
      go_ = false;
      const std::function<AgentStatus()> job = std::move(job_);
      const std::function<void()> end = std::move(end_);
      lock.unlock();
      status_ = job();
      if (end && !abandoned_) end();
      done_.Raise();
      lock.lock();
    }
  }

  const DebugAgentTable& agent_;
  Wakeup done_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<AgentStatus()> job_;
  std::function<void()> end_;
  std::atomic<bool> go_{false};  // written with mutex_ held, watched without it
  bool quit_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> abandoned_{false};  // no one to tell the stop to
  std::atomic<AgentStatus> status_{0};
  bool active_ = false;
};

// A second client gets an error reply to whatever it sends, then the connection closes.
struct Refusal {
  Socket socket;
  Clock::time_point until;
  PacketReader reader;
};

enum class SessionEnd { Left, Killed, Detached, Signalled, Quit };

class Server {
 public:
  Server(const ServerOptions& options, AgentHost& host, Target& target, const TcpListener& listener,
         const ConsoleInterrupt& signals, DisableDebugWireHook disableDebugWire)
      : options_(options),
        target_(target),
        listener_(listener),
        signals_(signals),
        run_(host.Agent()),
        disableDebugWire_(std::move(disableDebugWire)) {}

  void AddReport(std::string_view line) {
    std::lock_guard lock(reportsMutex_);
    reports_.emplace_back(line);
  }
  int Serve();
  void StopTarget() { run_.StopAndJoin(); }

 private:
  class Connection;
  SessionEnd ServeClient(Socket client);
  bool WaitForClient(Socket& client);
  void RefuseSecondClient();
  void ServeRefusals(const std::vector<bool>& ready, std::size_t first);
  // The run thread takes them too, for the console lines before its stop reply.
  std::vector<std::string> TakeReports() {
    std::lock_guard lock(reportsMutex_);
    return std::exchange(reports_, {});
  }
  void ReportsToStderr();

  const ServerOptions& options_;
  Target& target_;
  const TcpListener& listener_;
  const ConsoleInterrupt& signals_;
  RunThread run_;
  std::mutex reportsMutex_;
  std::vector<std::string> reports_;
  std::set<std::string> toldWhileLost_;
  std::list<Refusal> refusals_;
  DisableDebugWireHook disableDebugWire_;
};

// While the emulator is gone every call reports the same few lines: each is logged once
// for the loss, and a run of one line once with its count.
void Server::ReportsToStderr() {
  const bool doubt = target_.LinkInDoubt();
  if (!doubt) toldWhileLost_.clear();
  const std::vector<std::string> lines = TakeReports();
  for (std::size_t i = 0; i < lines.size();) {
    std::size_t end = i + 1;
    while (end < lines.size() && lines[end] == lines[i]) ++end;
    if (!doubt || toldWhileLost_.insert(lines[i]).second) {
      std::string line = lines[i];
      if (end - i > 1) {
        const bool ended = !line.empty() && line.back() == '\n';
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        line += " (" + std::to_string(end - i) + " times)" + (ended ? "\n" : "");
      }
      std::fputs(line.c_str(), stderr);
    }
    i = end;
  }
}

void Server::RefuseSecondClient() {
  Socket client = listener_.Accept();
  if (!client) return;
  Say("refused a second client: one gdb at a time");
  refusals_.push_back({std::move(client), Clock::now() + kRefusalTime, {}});
}

void Server::ServeRefusals(const std::vector<bool>& ready, std::size_t first) {
  std::size_t index = first;
  for (auto refusal = refusals_.begin(); refusal != refusals_.end(); ++index) {
    bool done = Clock::now() > refusal->until;
    if (!done && index < ready.size() && ready[index]) {
      char bytes[512];
      const std::ptrdiff_t count = refusal->socket.Receive(bytes, sizeof bytes);
      std::vector<Input> inputs;
      if (count > 0) refusal->reader.Feed(std::string_view(bytes, static_cast<std::size_t>(count)), inputs);
      for (const Input& input : inputs) {
        if (input.kind == InputKind::Packet) refusal->socket.SendAll("+" + EncodePacket(kRefusal));
      }
      done = count <= 0;
    }
    refusal = done ? refusals_.erase(refusal) : std::next(refusal);
  }
}

bool Server::WaitForClient(Socket& client) {
  while (true) {
    std::vector<NativeSocket> waited = {listener_.Native(), signals_.Native(),
                                        run_.Active() ? run_.DoneFd() : kNoSocket};
    for (const Refusal& refusal : refusals_) waited.push_back(refusal.socket.Native());
    const std::vector<bool> ready = WaitReadable(waited, kPollStep);
    MkiiPumpMessages();
    ReportsToStderr();
    ServeRefusals(ready, 3);
    if (ready[1]) return false;
    if (run_.Active() && ready[2]) run_.Join();  // a freed target stopped by itself
    if (ready[0]) {
      client = listener_.Accept();
      if (client) return true;
    }
  }
}

int Server::Serve() {
  Socket client;
  while (WaitForClient(client)) {
    run_.StopAndJoin();  // a target left running by the last client's detach
    Say("gdb connected");
    const SessionEnd end = ServeClient(std::move(client));
    ReportsToStderr();
    if (end == SessionEnd::Signalled) return 0;
    if (end == SessionEnd::Quit) {
      Say("the server ends after monitor debugwire disable");
      return 0;
    }
    if (end == SessionEnd::Killed) target_.Reset();
    if (end == SessionEnd::Detached && !options_.once) run_.Start();
    Say(end == SessionEnd::Left ? "gdb left" : end == SessionEnd::Killed ? "gdb killed the program" : "gdb detached");
    if (options_.once) return 0;
  }
  return 0;
}

// One client's connection: its bytes, acknowledgements, the packets held while the
// target runs, and the run's stop reply.
class Server::Connection {
 public:
  Connection(Server& server, Socket client)
      : server_(server),
        client_(std::move(client)),
        session_(
            server.target_, [&server] { return server.TakeReports(); }, server.disableDebugWire_) {}
  ~Connection() { session_.End(); }

  NativeSocket Native() const { return client_.Native(); }
  const std::optional<SessionEnd>& End() const { return end_; }
  bool Interrupted() const { return interrupted_; }
  void Finish(SessionEnd end) { end_ = end; }

  // Reads what came; false once the client has gone.
  bool Read() {
    char bytes[4096];
    const std::ptrdiff_t count = client_.Receive(bytes, sizeof bytes);
    if (count <= 0) return false;
    std::vector<Input> inputs;
    reader_.Feed(std::string_view(bytes, static_cast<std::size_t>(count)), inputs);
    for (Input& input : inputs) {
      if (!end_) Take(input);
    }
    return true;
  }

  // After the run thread has told gdb the stop: the packets gdb sent since.
  void RunEnded() {
    server_.run_.Join();
    while (!held_.empty() && !server_.run_.Active() && !end_) {
      Dispatch(held_.front());
      held_.pop_front();
    }
  }

 private:
  // On the run thread, as soon as the run has ended: nothing else touches the session
  // until the server's thread joins the run.
  void TellStop() {
    for (const std::string& line : session_.ConsoleLines()) Send("O" + ToHex(line));
    Send(session_.StopReply(interrupted_));
  }

  // Both threads send (the run thread its stop reply): one packet at a time.
  bool Send(const std::string& payload) {
    std::lock_guard lock(sendMutex_);
    lastSent_ = EncodePacket(payload);
    return client_.SendAll(lastSent_);
  }
  bool SendBytes(std::string_view bytes) {
    std::lock_guard lock(sendMutex_);
    return client_.SendAll(bytes);
  }

  void Take(Input& input) {
    switch (input.kind) {
      case InputKind::Ack:
        return;
      case InputKind::Nak: {
        std::lock_guard lock(sendMutex_);
        client_.SendAll(lastSent_);
        return;
      }
      case InputKind::BadPacket:
        session_.AckMode() ? SendBytes("-") : Send("E01");
        return;
      case InputKind::Oversized:
        if (session_.AckMode()) SendBytes("+");
        Send("E.the packet is longer than the PacketSize of " + std::to_string(kMaxPayload) + " bytes");
        return;
      case InputKind::Interrupt:
        if (server_.run_.Active() && !interrupted_) {
          interrupted_ = true;
          server_.run_.RequestStop();
        }
        return;
      case InputKind::Packet:
        if (session_.AckMode()) SendBytes("+");
        if (server_.run_.Active()) {
          held_.push_back(std::move(input.payload));  // gdb waits for the stop reply first
        } else {
          Dispatch(input.payload);
        }
        return;
    }
  }

  void Dispatch(const std::string& packet) {
    const Outcome outcome = session_.Handle(packet);
    for (const std::string& reply : outcome.replies) Send(reply);
    server_.ReportsToStderr();
    switch (outcome.next) {
      case NextStep::Reply:
        return;
      case NextStep::Continue:
        session_.PrepareRun();
        interrupted_ = false;
        server_.run_.Start({}, [this] { TellStop(); });
        return;
      case NextStep::StepRange:
        interrupted_ = false;
        server_.run_.Start([this] { return session_.StepInRange(server_.run_.Stopping()); }, [this] { TellStop(); });
        return;
      case NextStep::Detach:
        end_ = SessionEnd::Detached;
        return;
      case NextStep::Kill:
        end_ = SessionEnd::Killed;
        return;
      case NextStep::Quit:
        end_ = SessionEnd::Quit;
        return;
    }
  }

  Server& server_;
  Socket client_;
  GdbSession session_;
  PacketReader reader_;
  std::mutex sendMutex_;
  std::string lastSent_;
  std::deque<std::string> held_;
  std::atomic<bool> interrupted_{false};
  std::optional<SessionEnd> end_;
};

SessionEnd Server::ServeClient(Socket client) {
  Connection connection(*this, std::move(client));
  while (!connection.End()) {
    std::vector<NativeSocket> waited = {connection.Native(), signals_.Native(),
                                        run_.Active() ? run_.DoneFd() : kNoSocket, listener_.Native()};
    for (const Refusal& refusal : refusals_) waited.push_back(refusal.socket.Native());
    const std::vector<bool> ready = WaitReadable(waited, kPollStep);
    MkiiPumpMessages();
    ServeRefusals(ready, 4);
    if (ready[1]) {
      run_.StopAndJoin();
      return SessionEnd::Signalled;
    }
    if (run_.Active() && ready[2]) {
      connection.RunEnded();
    } else if (run_.Active() && connection.Interrupted()) {
      run_.RequestStop();  // again: the first may have come before the target started
    }
    // The client's own bytes before the listener: one that has just left makes room for
    // the next instead of having it refused.
    if (ready[0] && !connection.Read()) {
      run_.StopAndJoin();  // a client that vanished leaves no running target behind
      connection.Finish(SessionEnd::Left);
    }
    if (!connection.End() && ready[3]) RefuseSecondClient();
  }
  return *connection.End();
}

}  // namespace

std::string DefaultAgentPath(const std::string& installedRelative, const std::string& buildTree) {
  const std::optional<std::filesystem::path> program = ProgramFile();
  if (!program) return buildTree;
  const std::filesystem::path installed = (program->parent_path() / Utf8Path(installedRelative)).lexically_normal();
  std::error_code error;
  return std::filesystem::exists(installed, error) ? Utf8Name(installed) : buildTree;
}

int RunGdbServer(const ServerOptions& options) {
  try {
    const ConsoleInterrupt signals;
    // A port in use or a bad address is told before the emulator is touched.
    const TcpListener listener(options.listenAddress, options.port);
    Server* server = nullptr;
    bool quiet = false;
    const ReportSink sink = [&](std::string_view line) {
      if (server) {
        server->AddReport(line);
      } else if (!quiet) {
        std::fputs(std::string(line).c_str(), stderr);
      }
    };
    const bool debugWire = ServesOverDebugWire(options);
    std::optional<AgentHost> host;
    if (debugWire) {
      host.emplace(sink);
    } else {
      host.emplace(options.agentPath, sink);
      Say("agent " + options.agentPath);
    }
    const DebugAgentTable& agent = host->Agent();
    const StopWait stopped = [&signals](int milliseconds) {
      return signals.WaitFor(std::chrono::milliseconds(milliseconds));
    };
    const std::unique_ptr<Target> target = ConnectToTarget(agent, options, stopped, quiet);
    if (options.listenAddress != "127.0.0.1" && options.listenAddress != "::1") {
      Say("warning: listening on " + options.listenAddress +
          ": whoever reaches this address controls the target and can rewrite its flash");
    }
    bool debugWireDisabled = false;
    DisableDebugWireHook disable;
    if (debugWire) disable = [&] { return DisableDebugWire(*target, options, debugWireDisabled); };
    Server serving(options, *host, *target, listener, signals, disable);
    server = &serving;
    Say("listening on " + options.listenAddress + ":" + std::to_string(listener.Port()) + " for the " +
        std::string(target->Part().name) + (debugWire ? " over debugWIRE" : "") +
        (options.simulated ? " (simulated emulator)" : ""));
    const int status = serving.Serve();
    serving.StopTarget();
    if (!debugWireDisabled) {
      target->Heal();
      debugWire ? LeaveDebugWireAtEnd(*target, options) : RestoreOnChipDebugging(*target, options);
    }
    server = nullptr;
    agent.Disconnect();
    Say("stopped");
    return status;
  } catch (const std::exception& error) {
    Say(error.what());
    return 1;
  }
}

}  // namespace mkii::gdb
