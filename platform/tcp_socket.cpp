// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tcp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/socket_system.h"

namespace mkii {

namespace socket_system {

void Start() {}

NativeSocket NewStreamSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void HoldPortAlone(NativeSocket socket) {
  // A port in use stays refused on POSIX; this lets a new server take at once the port of
  // one that has just ended.
  const int on = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

std::string LastErrorText() { return std::strerror(errno); }

}  // namespace socket_system

void Socket::Close() {
  if (socket_ != kNoSocket) ::close(std::exchange(socket_, kNoSocket));
}

std::ptrdiff_t Socket::Receive(char* buffer, std::size_t size) const { return ::recv(socket_, buffer, size, 0); }

bool Socket::SendAll(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

Socket TcpListener::Accept() const {
  Socket client(::accept4(socket_.Native(), nullptr, nullptr, SOCK_CLOEXEC));
  const int on = 1;
  if (client) setsockopt(client.Native(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return client;
}

// A pipe: write() is async-signal-safe, and poll takes it as it takes a socket.
Wakeup::Wakeup() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create a pipe");
  read_ = fds[0];
  write_ = fds[1];
}

Wakeup::~Wakeup() {
  ::close(read_);
  ::close(write_);
}

void Wakeup::Raise() const {
  const char byte = 'w';
  [[maybe_unused]] const ssize_t ignored = ::write(write_, &byte, 1);
}

void Wakeup::Clear() const {
  char bytes[64];
  while (::read(read_, bytes, sizeof bytes) > 0) {
  }
}

std::vector<bool> WaitReadable(std::span<const NativeSocket> handles, std::chrono::milliseconds timeout) {
  std::vector<pollfd> polled;
  polled.reserve(handles.size());
  for (const NativeSocket handle : handles) polled.push_back({handle, POLLIN, 0});  // poll skips -1
  ::poll(polled.data(), polled.size(), static_cast<int>(timeout.count()));
  std::vector<bool> ready;
  ready.reserve(polled.size());
  for (const pollfd& entry : polled) ready.push_back((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0);
  return ready;
}

}  // namespace mkii
