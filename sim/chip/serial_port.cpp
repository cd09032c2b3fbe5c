// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/chip/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <simavr/avr_uart.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_cycle_timers.h>
#include <simavr/sim_io.h>
#include <simavr/sim_irq.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/environment.h"

namespace mkii::sim {
namespace {

// Cycles between two received bytes: about 10 kBaud at the 1 MHz factory clock, no faster
// than a real line, so the program's receive loop keeps up.
constexpr avr_cycle_count_t kCyclesPerByte = 1000;
constexpr int kPollMilliseconds = 100;

void Report(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", MessagePrefix("mkii-sim").c_str(), text.c_str());
}

// A descriptor that closes itself, unless it is one of the standard ones.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ > STDERR_FILENO) close(descriptor_);
  }
  Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    return *this;
  }
  int Get() const { return descriptor_; }
  bool IsOpen() const { return descriptor_ >= 0; }

 private:
  int descriptor_ = -1;
};

// A pseudo-terminal in raw mode: the bytes pass as they are, and a write nobody reads is
// dropped rather than stalling the target.
Descriptor OpenPseudoTerminal(std::string& name) {
  Descriptor master(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!master.IsOpen() || grantpt(master.Get()) != 0 || unlockpt(master.Get()) != 0) return {};
  const char* slave = ptsname(master.Get());
  if (slave == nullptr) return {};
  name = slave;
  termios mode{};
  if (tcgetattr(master.Get(), &mode) == 0) {
    cfmakeraw(&mode);
    tcsetattr(master.Get(), TCSANOW, &mode);
  }
  return master;
}

// Re-arms the receive timer after a target reset, which clears every cycle timer. simavr
// cannot remove an I/O module, and cores live as long as the process, so there is one per
// core, pointing at the port attached now, if any.
struct ResetHook {
  avr_io_t io{};  // first: simavr hands this back
  void (*rearm)(void* port) = nullptr;
  void* port = nullptr;
};

std::mutex hooksMutex;
std::map<avr_t*, ResetHook*> hooks;

void OnReset(avr_io_t* io) {
  auto* hook = reinterpret_cast<ResetHook*>(io);
  if (hook->port) hook->rearm(hook->port);
}

ResetHook& HookOf(avr_t* avr) {
  std::lock_guard lock(hooksMutex);
  ResetHook*& hook = hooks[avr];
  if (hook == nullptr) {
    hook = new ResetHook();  // as long as the core: never freed
    hook->io.kind = "mkii-serial";
    hook->io.reset = OnReset;
    avr_register_io(avr, &hook->io);
  }
  return *hook;
}

class Line final : public SerialPort {
 public:
  // waitsForInput: an input that has ended for now (a terminal nobody opened, a FIFO
  // without a writer) is waited for; a file's end is the end.
  Line(avr_t* avr, Descriptor output, Descriptor input, bool waitsForInput)
      : avr_(avr),
        output_(std::move(output)),
        input_(std::move(input)),
        waitsForInput_(waitsForInput),
        hook_(HookOf(avr)),
        transmitted_(Irq(UART_IRQ_OUTPUT)),
        received_(Irq(UART_IRQ_INPUT)),
        room_(Irq(UART_IRQ_OUT_XON)),
        full_(Irq(UART_IRQ_OUT_XOFF)) {
    if (!Usable()) {
      output_ = Descriptor();
      input_ = Descriptor();
      return;
    }
    if (output_.IsOpen()) avr_irq_register_notify(transmitted_, OnTransmit, this);
    if (!input_.IsOpen()) return;
    avr_irq_register_notify(room_, OnRoom, this);
    avr_irq_register_notify(full_, OnFull, this);
    hook_.rearm = [](void* port) { static_cast<Line*>(port)->Arm(); };
    hook_.port = this;
    Arm();
    reader_ = std::thread([this] { Read(); });
  }

  ~Line() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    hook_.port = nullptr;
    if (Usable()) avr_cycle_timer_cancel(avr_, OnFeed, this);
    if (output_.IsOpen()) avr_irq_unregister_notify(transmitted_, OnTransmit, this);
    if (input_.IsOpen()) {
      avr_irq_unregister_notify(room_, OnRoom, this);
      avr_irq_unregister_notify(full_, OnFull, this);
    }
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  bool Usable() const { return transmitted_ && received_ && room_ && full_; }

 private:
  avr_irq_t* Irq(int which) const { return avr_io_getirq(avr_, AVR_IOCTL_UART_GETIRQ('0'), which); }

  void Arm() { avr_cycle_timer_register(avr_, kCyclesPerByte, OnFeed, this); }

  // On the core's thread, as the target sends each byte.
  static void OnTransmit(avr_irq_t*, uint32_t value, void* param) {
    const auto byte = static_cast<uint8_t>(value);
    const int fd = static_cast<Line*>(param)->output_.Get();
    while (write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  static void OnRoom(avr_irq_t*, uint32_t, void* param) { static_cast<Line*>(param)->roomFree_ = true; }
  static void OnFull(avr_irq_t*, uint32_t, void* param) { static_cast<Line*>(param)->roomFree_ = false; }

  // One byte per period, while the receiver has room.
  static avr_cycle_count_t OnFeed(avr_t*, avr_cycle_count_t when, void* param) {
    auto* line = static_cast<Line*>(param);
    if (line->roomFree_) {
      std::unique_lock lock(line->mutex_);
      if (!line->pending_.empty()) {
        const uint8_t byte = line->pending_.front();
        line->pending_.pop_front();
        lock.unlock();
        avr_raise_irq(line->received_, byte);
      }
    }
    return when + kCyclesPerByte;
  }

  // The input's bytes into the queue, until it ends or the port is let go. A terminal nobody
  // has opened yet reads as hung up: it is waited for.
  void Read() {
    uint8_t buffer[256];
    while (!stop_) {
      pollfd wanted{input_.Get(), POLLIN, 0};
      if (poll(&wanted, 1, kPollMilliseconds) <= 0) continue;
      const ssize_t count = (wanted.revents & POLLIN) ? read(input_.Get(), buffer, sizeof buffer) : -1;
      if (count > 0) {
        std::lock_guard lock(mutex_);
        pending_.insert(pending_.end(), buffer, buffer + count);
      } else if (count == 0 && !waitsForInput_) {
        return;  // the end of the file
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
      }
    }
  }

  avr_t* const avr_;
  Descriptor output_;
  Descriptor input_;
  const bool waitsForInput_;
  ResetHook& hook_;
  avr_irq_t* const transmitted_;
  avr_irq_t* const received_;
  avr_irq_t* const room_;
  avr_irq_t* const full_;
  std::atomic<bool> roomFree_{true};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::deque<uint8_t> pending_;
  std::thread reader_;
};

std::string Variable(const char* name) { return EnvironmentValue(name).value_or(""); }

}  // namespace

std::unique_ptr<SerialPort> AttachSerialPort(avr_t* avr) {
  const std::string where = Variable(kSerialEnvironmentVariable);
  const std::string from = Variable(kSerialInputEnvironmentVariable);
  if (where.empty() && from.empty()) return nullptr;
  Descriptor output;
  Descriptor input;
  bool waits = false;
  if (where == "stdout" || where == "stderr") {
    output = Descriptor(where == "stdout" ? STDOUT_FILENO : STDERR_FILENO);
  } else if (where == "pty") {
    std::string name;
    output = OpenPseudoTerminal(name);
    if (!output.IsOpen()) {
      Report("no pseudo-terminal for the target's USART0: " + std::string(std::strerror(errno)));
      return nullptr;
    }
    input = Descriptor(dup(output.Get()));
    waits = true;
    Report("the target's USART0 is on " + name);
  } else if (!where.empty()) {
    output = Descriptor(open(where.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!output.IsOpen()) {
      Report(std::string(kSerialEnvironmentVariable) + ": cannot open " + where + ": " + std::strerror(errno));
      return nullptr;
    }
  }
  if (!from.empty()) {
    input = Descriptor(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!input.IsOpen()) {
      Report(std::string(kSerialInputEnvironmentVariable) + ": cannot open " + from + ": " + std::strerror(errno));
      return nullptr;
    }
    struct stat kind {};
    waits = fstat(input.Get(), &kind) == 0 && S_ISFIFO(kind.st_mode);
  }
  auto line = std::make_unique<Line>(avr, std::move(output), std::move(input), waits);
  if (!line->Usable()) {
    Report("the simulated part has no USART0 to connect");
    return nullptr;
  }
  return line;
}

}  // namespace mkii::sim
