// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The GDB server in a process of its own on the simulated emulator, and a bare
// remote-protocol client for it: shared by the end-to-end tests and the benchmarks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/gdbserver/rsp_packet.h"

namespace mkii::gdb::testing {

using namespace std::chrono_literals;

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// The server in a process of its own, with the test's simulated chip; environment: more
// NAME=VALUE settings for it.
class ServerProcess {
 public:
  ServerProcess(const std::string& mkii, const std::filesystem::path& dir, std::vector<std::string> arguments,
                std::vector<std::string> environment = {})
      : log_(dir / "server.log") {
    const std::string state = (dir / "chip.state").string();
    const std::string stateHome = (dir / "state-home").string();  // the breakpoint journal's, not the user's
    std::ofstream(log_, std::ios::trunc).close();  // a log of an earlier server must not be read as this one's
    pid_ = fork();
    if (pid_ == 0) {
      setenv("MKII_SIM_STATE", state.c_str(), 1);
      setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
      unsetenv("MKII_USB");
      unsetenv("MKII_SIM_DEVICE");
      for (std::string& setting : environment) putenv(setting.data());
      std::FILE* log = std::fopen(log_.c_str(), "w");
      if (log) dup2(fileno(log), STDERR_FILENO);
      std::vector<std::string> all = {mkii, "--sim", "gdbserver"};
      if (std::find(arguments.begin(), arguments.end(), "--port") == arguments.end()) {
        all.insert(all.end(), {"--port", "0"});  // a free port, printed
      }
      all.insert(all.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      for (std::string& argument : all) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(mkii.c_str(), argv.data());
      _exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) Stop();
  }

  // The port it printed, once it listens.
  std::optional<uint16_t> Port() {
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      std::smatch match;
      const std::string log = Log();
      if (std::regex_search(log, match, listening)) return static_cast<uint16_t>(std::stoi(match[1]));
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  // The exit status after SIGTERM (or after it ended by itself).
  int Stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    return Wait();
  }
  int Wait() {
    int raw = 0;
    waitpid(pid_, &raw, 0);
    pid_ = -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return status_;
  }
  std::string Log() const { return ReadAll(log_); }
  pid_t Pid() const { return pid_; }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A bare remote-protocol client.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { Close(); }
  bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool SendRaw(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  bool Send(const std::string& payload) { return SendRaw(mkii::gdb::EncodePacket(payload)); }
  // The next acknowledgement or packet from the server: "+", "-", a payload, or nothing
  // within the time.
  std::optional<std::string> Next(std::chrono::milliseconds within = 5000ms) {
    for (auto until = std::chrono::steady_clock::now() + within;;) {
      if (!pending_.empty()) {
        mkii::gdb::Input input = std::move(pending_.front());
        pending_.erase(pending_.begin());
        if (input.kind == mkii::gdb::InputKind::Ack) return "+";
        if (input.kind == mkii::gdb::InputKind::Nak) return "-";
        if (input.kind == mkii::gdb::InputKind::Packet) return input.payload;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd readable{fd_, POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char bytes[4096];
      const ssize_t count = recv(fd_, bytes, sizeof bytes, 0);
      if (count <= 0) return std::nullopt;
      reader_.Feed(std::string_view(bytes, static_cast<std::size_t>(count)), pending_);
    }
  }
  // Sends a packet and returns the reply that follows the acknowledgement.
  std::optional<std::string> Ask(const std::string& payload) {
    Send(payload);
    std::optional<std::string> reply = Next();
    if (reply == "+") reply = Next();
    return reply;
  }

 private:
  int fd_;
  bool connected_ = false;
  mkii::gdb::PacketReader reader_;
  std::vector<mkii::gdb::Input> pending_;
};

}  // namespace mkii::gdb::testing
