// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// TCP for a server that serves one client at a time from one thread: a listening socket, its
// connections, and a wake-up that another thread or a signal handler raises, all waited on
// together. POSIX sockets and a pipe on POSIX; Winsock and a loopback socket on Windows,
// whose waits take sockets only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mkii {

// What a wait takes: a socket, or on POSIX any file descriptor.
#ifdef _WIN32
using NativeSocket = uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif
inline constexpr NativeSocket kNoSocket = static_cast<NativeSocket>(-1);  // skipped by a wait

class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket socket) : socket_(socket) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : socket_(std::exchange(other.socket_, kNoSocket)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      socket_ = std::exchange(other.socket_, kNoSocket);
    }
    return *this;
  }

  NativeSocket Native() const { return socket_; }
  explicit operator bool() const { return socket_ != kNoSocket; }
  void Close();

  // The bytes read into buffer; 0 once the peer has closed, negative on an error.
  std::ptrdiff_t Receive(char* buffer, std::size_t size) const;
  // False once the peer has gone (never a signal for it).
  bool SendAll(std::string_view bytes) const;

 private:
  NativeSocket socket_ = kNoSocket;
};

class TcpListener {
 public:
  // address is numeric (IPv4 or IPv6); port 0 takes any free one. Throws std::runtime_error
  // saying why it cannot listen.
  TcpListener(const std::string& address, uint16_t port);

  NativeSocket Native() const { return socket_.Native(); }
  uint16_t Port() const { return port_; }
  // The next client, its small packets sent at once (TCP_NODELAY); empty when none came.
  Socket Accept() const;

 private:
  Socket socket_;
  uint16_t port_ = 0;
};

// A flag that any thread, or a signal handler, raises and a wait sees: readable while raised.
class Wakeup {
 public:
  Wakeup();  // throws std::runtime_error when the system has no handle left for it
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Raise() const;  // async-signal-safe on POSIX
  void Clear() const;
  NativeSocket Native() const { return read_; }

 private:
  NativeSocket read_ = kNoSocket;
  NativeSocket write_ = kNoSocket;  // the same socket on Windows
};

// Waits at most timeout until one of handles can be read (or has closed or failed); for each,
// whether it can. kNoSocket entries are skipped, and never ready.
std::vector<bool> WaitReadable(std::span<const NativeSocket> handles, std::chrono::milliseconds timeout);

}  // namespace mkii
