// SPDX-License-Identifier: GPL-3.0-or-later
// mkii gdbserver as a user runs it, on the simulated emulator: avr-gdb in batch mode as the
// client for what gdb does, and a bare protocol client for what gdb never sends (bad
// packets, a second client, a client that vanishes while the target runs).

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// The server in a process of its own, with the test's simulated chip.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& dir, std::vector<std::string> arguments) : log_(dir / "server.log") {
    const std::string state = (dir / "chip.state").string();
    pid_ = fork();
    if (pid_ == 0) {
      setenv("MKII_SIM_STATE", state.c_str(), 1);
      unsetenv("MKII_USB");
      unsetenv("MKII_SIM_DEVICE");
      std::FILE* log = std::fopen(log_.c_str(), "w");
      if (log) dup2(fileno(log), STDERR_FILENO);
      std::vector<std::string> all = {MKII_BINARY, "--sim", "gdbserver", "--port", "0"};
      all.insert(all.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      for (std::string& argument : all) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(MKII_BINARY, argv.data());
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
      std::this_thread::sleep_for(20ms);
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
  void SendRaw(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  void Send(const std::string& payload) { SendRaw(mkii::gdb::EncodePacket(payload)); }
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

class GdbServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mkii-gdbserver-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  uint16_t Start(std::vector<std::string> arguments = {"--once"}) {
    server_.emplace(dir_, std::move(arguments));
    const std::optional<uint16_t> port = server_->Port();
    EXPECT_TRUE(port) << server_->Log();
    return port.value_or(0);
  }

  // avr-gdb in batch mode on the test program, connected to the server, running commands.
  std::string Gdb(uint16_t port, const std::vector<std::string>& commands) {
    std::ofstream script(dir_ / "commands.gdb");
    script << "set confirm off\ntarget remote :" << port << "\n";
    for (const std::string& command : commands) script << command << "\n";
    script.close();
    const std::string output = (dir_ / "gdb.out").string();
    const std::string command = "timeout 60 " + Quoted(MKII_AVR_GDB) + " -nx -batch -x " +
                                Quoted((dir_ / "commands.gdb").string()) + " " + Quoted(Firmware(".elf")) + " >" +
                                Quoted(output) + " 2>&1 </dev/null";
    // gdb ends with 1 after a failed command, which some tests provoke; a hang is a failure.
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) <= 1) << ReadAll(output);
    return ReadAll(output);
  }

  static std::string Firmware(const std::string& extension) { return std::string(MKII_FIRMWARE) + extension; }

  std::filesystem::path dir_;
  std::optional<ServerProcess> server_;
};

TEST_F(GdbServer, LoadProgramsTheFlashWhichTheChipKeeps) {
  const std::string gdb = Gdb(Start(), {"load", "compare-sections", "x/4xb 0x810000", "detach"});
  EXPECT_THAT(gdb, AllOf(ContainsRegex("Section .text, range 0x0 -- 0x[0-9a-f]+: matched"),
                         ContainsRegex("Section .data, range .*: matched"),
                         ContainsRegex("Section .eeprom, range 0x810000 -- 0x810004: matched"),
                         HasSubstr("0x810000 <settings>:\t0x11\t0x22\t0x33\t0x44"), Not(HasSubstr("MIS-MATCHED"))));
  EXPECT_EQ(server_->Wait(), 0) << server_->Log();
  // The simulated chip holds the image after the server has gone: mkii verifies it.
  const std::string verify = "MKII_SIM_STATE=" + Quoted((dir_ / "chip.state").string()) + " " + Quoted(MKII_BINARY) +
                             " --sim verify " + Quoted(Firmware(".hex")) + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0);
}

TEST_F(GdbServer, RegistersMemoryAndMonitorCommands) {
  const std::string gdb =
      Gdb(Start(), {"load", "info registers", "stepi", "print $pc", "set var watched = 7", "print watched",
                    "set var counter = 0x1234", "x/16xb &counter", "set var settings[1] = 0x5a", "x/4xb 0x810000",
                    "set $r24 = 0xa5", "print/x $r24", "monitor info", "monitor fuses", "monitor reset",
                    "maint flush register-cache", "print $pc", "monitor bogus", "detach"});
  EXPECT_THAT(gdb, AllOf(ContainsRegex("SREG +0x0"), ContainsRegex("SP +0x0"), ContainsRegex("PC2 +0x0")));
  // avr-gdb's pc shows the word address and the byte address it points to.
  EXPECT_THAT(gdb, HasSubstr("$1 = (void (*)()) 0x2 <__vectors+2>"));
  EXPECT_THAT(gdb, AllOf(HasSubstr("$2 = 7 '\\a'"), ContainsRegex("<counter>:\t0x34\t0x12"),
                         HasSubstr("0x810000 <settings>:\t0x11\t0x5a\t0x33\t0x44"), HasSubstr("$3 = 0xa5")));
  EXPECT_THAT(gdb, AllOf(HasSubstr("part ATmega128, signature 1E 97 02"), HasSubstr("pc 0x2"),
                         HasSubstr("reading the fuse bytes (low, high, extended) failed"), HasSubstr("target reset"),
                         HasSubstr("$4 = (void (*)()) 0x0 <__vectors>"), HasSubstr("unknown monitor command \"bogus\""),
                         HasSubstr("detached")));
}

TEST_F(GdbServer, BreakpointsShareTheFourSlotsAndTwoWatchpointsAtMost) {
  const uint16_t port = Start({});
  // Six program breakpoints: four in the slots, two unnumbered; then a third watchpoint,
  // which gdb reports it could not insert.
  const std::string first =
      Gdb(port, {"load", "break main", "break Twice", "break firmware.c:19", "break firmware.c:21",
                 "break firmware.c:22", "break *0x2", "stepi", "print $pc", "delete", "watch watched", "rwatch counter",
                 "stepi", "awatch banner[1]", "stepi"});
  EXPECT_THAT(first,
              AllOf(HasSubstr("Breakpoint 6 at 0x2"), HasSubstr("$1 = (void (*)()) 0x2 <__vectors+2>"),
                    HasSubstr("Hardware watchpoint 7: watched"), HasSubstr("Hardware read watchpoint 8: counter"),
                    HasSubstr("0x00000004 in __vectors ()"), HasSubstr("Could not insert hardware watchpoint")));
  EXPECT_THAT(first, Not(ContainsRegex("Could not insert hardware breakpoint [0-9]")));
  // The client that left took its watchpoints along: the next one gets both again.
  const std::string second = Gdb(port, {"watch watched", "awatch counter", "stepi", "print $pc", "detach"});
  EXPECT_THAT(second, AllOf(Not(HasSubstr("Could not insert")), HasSubstr("$1 = (void (*)()) 0x")));
}

TEST_F(GdbServer, BadPacketsAreRefusedAndTheServerGoesOn) {
  Client client(Start());
  ASSERT_TRUE(client.Connected());
  client.SendRaw("$g#00");
  EXPECT_EQ(client.Next(), "-");
  client.SendRaw("$" + std::string(100000, 'm') + "#00");
  EXPECT_EQ(client.Next(), "-");
  const struct {
    const char* packet;
    const char* reply;
  } cases[] = {
      {"mzz,4", "E01"},   {"m800000", "E01"}, {"m7ffffff0,100", "E01"}, {"M800100,2:1", "E01"}, {"X800100,4:ab", "E01"},
      {"G00", "E01"},     {"p99", "E01"},     {"Z9,0,2", "E01"},        {"Z2,100,1", "E01"},    {"qRcmd,zz", "E01"},
      {"vCont;x", "E01"}, {"bogus", ""},      {"M0,2:0000", "E01"},     {"m800000,2", "0000"},  {"qAttached", "1"},
  };
  for (const auto& bad : cases) EXPECT_EQ(client.Ask(bad.packet), bad.reply) << bad.packet;
}

TEST_F(GdbServer, TheInterruptByteStopsARunningTargetAndHeldPacketsFollow) {
  Client client(Start());
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Ask("QStartNoAckMode"), "OK");
  client.Send("vCont;c");
  client.Send("m800000,1");  // held while the target runs
  EXPECT_EQ(client.Next(300ms), std::nullopt);
  client.SendRaw("\x03");
  const std::optional<std::string> stop = client.Next();
  ASSERT_TRUE(stop);
  EXPECT_THAT(*stop, AllOf(StartsWith("T02"), ContainsRegex("20:[0-9a-f]{2};21:[0-9a-f]{4};22:[0-9a-f]{8};")));
  EXPECT_EQ(client.Next(), "00");
}

TEST_F(GdbServer, AClientThatVanishesWhileRunningLeavesAStoppedTargetBehind) {
  const uint16_t port = Start({});
  {
    Client first(port);
    ASSERT_TRUE(first.Connected());
    first.Send("c");
    EXPECT_EQ(first.Next(), "+");
    std::this_thread::sleep_for(200ms);
  }
  Client second(port);
  ASSERT_TRUE(second.Connected());
  EXPECT_EQ(second.Ask("m800000,1"), "00");  // a running target would refuse the read
  EXPECT_THAT(server_->Log(), HasSubstr("gdb left"));
}

TEST_F(GdbServer, ASecondClientIsRefusedWhileTheFirstStays) {
  const uint16_t port = Start({});
  Client first(port);
  ASSERT_TRUE(first.Connected());
  EXPECT_EQ(first.Ask("qAttached"), "1");
  Client second(port);
  ASSERT_TRUE(second.Connected());
  EXPECT_THAT(second.Ask("qSupported"), std::optional<std::string>("E.mkii gdbserver: another gdb is connected; this "
                                                                   "server takes one client at a time"));
  EXPECT_EQ(first.Ask("qAttached"), "1");
}

TEST_F(GdbServer, ALoadBeyondTheFlashIsRefusedBeforeAnythingIsErased) {
  Client client(Start());
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Ask("vFlashErase:0,100"), "OK");
  EXPECT_EQ(client.Ask("vFlashWrite:0:\x12\x34"), "OK");
  EXPECT_EQ(client.Ask("vFlashDone"), "OK");
  EXPECT_EQ(client.Ask("m0,2"), "1234");
  EXPECT_EQ(client.Ask("vFlashErase:0,100"), "OK");
  EXPECT_THAT(client.Ask("vFlashErase:1ff00,200"), testing::Optional(StartsWith("E.load: the block 0x1ff00+0x200")));
  EXPECT_THAT(client.Ask("vFlashDone"), testing::Optional(StartsWith("E.")));
  EXPECT_EQ(client.Ask("m0,2"), "1234");
  // Data outside the erased blocks is refused the same way.
  EXPECT_EQ(client.Ask("vFlashErase:0,100"), "OK");
  EXPECT_THAT(client.Ask("vFlashWrite:200:\x01"), testing::Optional(StartsWith("E.")));
  EXPECT_THAT(client.Ask("vFlashDone"), testing::Optional(StartsWith("E.")));
  EXPECT_EQ(client.Ask("m0,2"), "1234");
}

TEST_F(GdbServer, SigtermStopsARunningTargetAndEndsCleanly) {
  Client client(Start({}));
  ASSERT_TRUE(client.Connected());
  client.Send("c");
  EXPECT_EQ(client.Next(), "+");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_THAT(server_->Log(), HasSubstr("stopped"));
}

TEST_F(GdbServer, ListeningElsewhereNeedsTheExplicitAddressAndWarns) {
  server_.emplace(dir_, std::vector<std::string>{"--once", "--listen", "0.0.0.0"});
  for (int i = 0; i < 200 && server_->Log().find("listening") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_THAT(server_->Log(), AllOf(HasSubstr("warning: listening on 0.0.0.0"), HasSubstr("controls the target")));
}

}  // namespace
