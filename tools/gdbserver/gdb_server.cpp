// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/gdbserver/gdb_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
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

#include "platform/host_window.h"
#include "platform/short_wait.h"
#include "tools/gdbserver/agent_host.h"
#include "tools/gdbserver/debugwire_server.h"
#include "tools/gdbserver/gdb_session.h"
#include "tools/gdbserver/rsp_packet.h"
#include "tools/gdbserver/say.h"

namespace mkii::gdb {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPollStepMs = 100;  // the host window's messages are pumped between steps
constexpr auto kRefusalTime = std::chrono::seconds(2);
constexpr char kRefusal[] = "E.mkii gdbserver: another gdb is connected; this server takes one client at a time";
constexpr uintptr_t kStopModeDefault = 1;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
  static Pipe Make() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create a pipe");
    return {Fd(fds[0]), Fd(fds[1])};
  }
};

void Drain(int fd) {
  char bytes[64];
  while (::read(fd, bytes, sizeof bytes) > 0) {
  }
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Ctrl-C and SIGTERM become a byte in a pipe that the server polls.
std::atomic<int> gSignalPipe{-1};

extern "C" void OnStopSignal(int) {
  const int fd = gSignalPipe.load();
  const char byte = 's';
  if (fd >= 0) [[maybe_unused]]
    ssize_t ignored = ::write(fd, &byte, 1);
}

class StopSignals {
 public:
  StopSignals() : pipe_(Pipe::Make()) {
    gSignalPipe = pipe_.write.Get();
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previousInt_);
    sigaction(SIGTERM, &action, &previousTerm_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &previousInt_, nullptr);
    sigaction(SIGTERM, &previousTerm_, nullptr);
    gSignalPipe = -1;
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  int Fd() const { return pipe_.read.Get(); }

 private:
  Pipe pipe_;
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
};

class Listener {
 public:
  Listener(const std::string& address, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
      throw std::runtime_error("\"" + address + "\" is not a numeric IPv4 or IPv6 address");
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
    fd_ = Fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    setsockopt(fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (!fd_ || ::bind(fd_.Get(), found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd_.Get(), 4) != 0) {
      throw std::runtime_error("cannot listen on " + address + ":" + service + ": " + std::strerror(errno));
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  int Get() const { return fd_.Get(); }
  uint16_t Port() const { return port_; }
  Fd Accept() const {
    Fd client(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    const int on = 1;
    if (client) setsockopt(client.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return client;
  }

 private:
  Fd fd_;
  uint16_t port_ = 0;
};

// Run blocks until the target stops, so it gets a thread of its own; its end is a byte in
// a pipe. Report lines the agent sends from that thread reach the host window only while
// the server's thread pumps, which every wait here does.
// The one run thread, made at the first continue and reused for every one after: a run
// costs no thread creation. The run's end is told from this thread too (the stop reply),
// so a stop reaches gdb without waking the server's thread first.
class RunThread {
 public:
  explicit RunThread(const DebugAgentTable& agent) : agent_(agent), done_(Pipe::Make()) {}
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
    Drain(done_.read.Get());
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
  int DoneFd() const { return done_.read.Get(); }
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
    pollfd done{DoneFd(), POLLIN, 0};
    do {
      // Asked again until it ends: a request made before Run has started the target is
      // reset by Run (as the agent documents) and would be lost.
      RequestStop();
      MkiiPumpMessages();
    } while (::poll(&done, 1, kPollStepMs) <= 0);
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
      const char byte = 'd';
      [[maybe_unused]] ssize_t ignored = ::write(done_.write.Get(), &byte, 1);
      lock.lock();
    }
  }

  const DebugAgentTable& agent_;
  Pipe done_;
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
  Fd fd;
  Clock::time_point until;
  PacketReader reader;
};

enum class SessionEnd { Left, Killed, Detached, Signalled, Quit };

class Server {
 public:
  Server(const ServerOptions& options, AgentHost& host, Target& target, const Listener& listener,
         const StopSignals& signals, DisableDebugWireHook disableDebugWire)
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
  SessionEnd ServeClient(Fd client);
  bool WaitForClient(Fd& client);
  void RefuseSecondClient();
  void ServeRefusals(std::vector<pollfd>& polled, std::size_t first);
  // The run thread takes them too, for the console lines before its stop reply.
  std::vector<std::string> TakeReports() {
    std::lock_guard lock(reportsMutex_);
    return std::exchange(reports_, {});
  }
  void ReportsToStderr();

  const ServerOptions& options_;
  Target& target_;
  const Listener& listener_;
  const StopSignals& signals_;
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
  Fd client = listener_.Accept();
  if (!client) return;
  Say("refused a second client: one gdb at a time");
  refusals_.push_back({std::move(client), Clock::now() + kRefusalTime, {}});
}

void Server::ServeRefusals(std::vector<pollfd>& polled, std::size_t first) {
  std::size_t index = first;
  for (auto refusal = refusals_.begin(); refusal != refusals_.end(); ++index) {
    bool done = Clock::now() > refusal->until;
    if (!done && index < polled.size() && (polled[index].revents & (POLLIN | POLLHUP | POLLERR))) {
      char bytes[512];
      const ssize_t count = ::recv(refusal->fd.Get(), bytes, sizeof bytes, 0);
      std::vector<Input> inputs;
      if (count > 0) refusal->reader.Feed(std::string_view(bytes, static_cast<std::size_t>(count)), inputs);
      for (const Input& input : inputs) {
        if (input.kind == InputKind::Packet) SendAll(refusal->fd.Get(), "+" + EncodePacket(kRefusal));
      }
      done = count <= 0;
    }
    refusal = done ? refusals_.erase(refusal) : std::next(refusal);
  }
}

bool Server::WaitForClient(Fd& client) {
  while (true) {
    std::vector<pollfd> polled = {
        {listener_.Get(), POLLIN, 0}, {signals_.Fd(), POLLIN, 0}, {run_.Active() ? run_.DoneFd() : -1, POLLIN, 0}};
    for (const Refusal& refusal : refusals_) polled.push_back({refusal.fd.Get(), POLLIN, 0});
    ::poll(polled.data(), polled.size(), kPollStepMs);
    MkiiPumpMessages();
    ReportsToStderr();
    ServeRefusals(polled, 3);
    if (polled[1].revents & POLLIN) return false;
    if (run_.Active() && (polled[2].revents & POLLIN)) run_.Join();  // a freed target stopped by itself
    if (polled[0].revents & POLLIN) {
      client = listener_.Accept();
      if (client) return true;
    }
  }
}

int Server::Serve() {
  Fd client;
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
  Connection(Server& server, Fd client)
      : server_(server),
        client_(std::move(client)),
        session_(
            server.target_, [&server] { return server.TakeReports(); }, server.disableDebugWire_) {}
  ~Connection() { session_.End(); }

  int Socket() const { return client_.Get(); }
  const std::optional<SessionEnd>& End() const { return end_; }
  bool Interrupted() const { return interrupted_; }
  void Finish(SessionEnd end) { end_ = end; }

  // Reads what came; false once the client has gone.
  bool Read() {
    char bytes[4096];
    const ssize_t count = ::recv(client_.Get(), bytes, sizeof bytes, 0);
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
    return SendAll(client_.Get(), lastSent_);
  }
  bool SendBytes(std::string_view bytes) {
    std::lock_guard lock(sendMutex_);
    return SendAll(client_.Get(), bytes);
  }

  void Take(Input& input) {
    switch (input.kind) {
      case InputKind::Ack:
        return;
      case InputKind::Nak: {
        std::lock_guard lock(sendMutex_);
        SendAll(client_.Get(), lastSent_);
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
  Fd client_;
  GdbSession session_;
  PacketReader reader_;
  std::mutex sendMutex_;
  std::string lastSent_;
  std::deque<std::string> held_;
  std::atomic<bool> interrupted_{false};
  std::optional<SessionEnd> end_;
};

SessionEnd Server::ServeClient(Fd client) {
  Connection connection(*this, std::move(client));
  while (!connection.End()) {
    std::vector<pollfd> polled = {{connection.Socket(), POLLIN, 0},
                                  {signals_.Fd(), POLLIN, 0},
                                  {run_.Active() ? run_.DoneFd() : -1, POLLIN, 0},
                                  {listener_.Get(), POLLIN, 0}};
    for (const Refusal& refusal : refusals_) polled.push_back({refusal.fd.Get(), POLLIN, 0});
    ::poll(polled.data(), polled.size(), kPollStepMs);
    MkiiPumpMessages();
    ServeRefusals(polled, 4);
    if (polled[1].revents & POLLIN) {
      run_.StopAndJoin();
      return SessionEnd::Signalled;
    }
    if (run_.Active() && (polled[2].revents & POLLIN)) {
      connection.RunEnded();
    } else if (run_.Active() && connection.Interrupted()) {
      run_.RequestStop();  // again: the first may have come before the target started
    }
    // The client's own bytes before the listener: one that has just left makes room for
    // the next instead of having it refused.
    if ((polled[0].revents & (POLLIN | POLLHUP | POLLERR)) && !connection.Read()) {
      run_.StopAndJoin();  // a client that vanished leaves no running target behind
      connection.Finish(SessionEnd::Left);
    }
    if (!connection.End() && (polled[3].revents & POLLIN)) RefuseSecondClient();
  }
  return *connection.End();
}

}  // namespace

namespace {

AgentStatus ConnectFor(const DebugAgentTable& agent, const DeviceProfile& part) {
  const auto block = BuildDeviceDescriptorBlock(part);
  return agent.Connect(block.data());
}

}  // namespace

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

std::string DefaultAgentPath(const std::string& installedRelative, const std::string& buildTree) {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return buildTree;
  const std::filesystem::path installed = (program.parent_path() / installedRelative).lexically_normal();
  return std::filesystem::exists(installed, error) ? installed.string() : buildTree;
}

int RunGdbServer(const ServerOptions& options) {
  try {
    const StopSignals signals;
    // A port in use or a bad address is told before the emulator is touched.
    const Listener listener(options.listenAddress, options.port);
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
      pollfd signal{signals.Fd(), POLLIN, 0};
      return ::poll(&signal, 1, milliseconds) > 0;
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
      debugWire ? LeaveDebugWireAtEnd(*target) : RestoreOnChipDebugging(*target, options);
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
