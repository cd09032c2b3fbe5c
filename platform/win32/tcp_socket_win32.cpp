// SPDX-License-Identifier: GPL-3.0-or-later
// Winsock. Its waits (WSAPoll) take sockets only, so the wake-up is a loopback datagram
// socket connected to itself: a byte sent to it makes it readable.
#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h after winsock2.h, which it would otherwise bring in as the old winsock.h.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "platform/socket_system.h"
#include "platform/tcp_socket.h"
#include "platform/win32/wide_text.h"

namespace mkii {
namespace {

// Made for this process only: a program it starts inherits none of its sockets.
void KeepFromChildren(SOCKET socket) {
  if (socket != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

void SetNonBlocking(NativeSocket socket) {
  u_long on = 1;
  ioctlsocket(socket, FIONBIO, &on);
}

}  // namespace

namespace socket_system {

// Winsock once for the process, from the first socket made until the process ends.
void Start() {
  static const bool started = [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("cannot start Winsock");
    return true;
  }();
  (void)started;
}

NativeSocket NewStreamSocket(int family) {
  Start();
  const SOCKET made = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  KeepFromChildren(made);
  return made;
}

// Not SO_REUSEADDR, which on Windows lets another program take over a port in use.
void HoldPortAlone(NativeSocket socket) {
  const BOOL on = TRUE;
  setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

// The failures a listener meets in POSIX's words, which every system has (Wine has no
// texts for Winsock's codes); the system's own words for the others.
std::string LastErrorText() {
  const int code = WSAGetLastError();
  switch (code) {
    case WSAEADDRINUSE:
      return "Address already in use";
    case WSAEADDRNOTAVAIL:
      return "Cannot assign requested address";
    case WSAEACCES:
      return "Permission denied";
    default:
      return SystemErrorText(static_cast<unsigned long>(code));
  }
}

}  // namespace socket_system

void Socket::Close() {
  if (socket_ != kNoSocket) ::closesocket(std::exchange(socket_, kNoSocket));
}

std::ptrdiff_t Socket::Receive(char* buffer, std::size_t size) const {
  return ::recv(socket_, buffer, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)), 0);
}

bool Socket::SendAll(std::string_view bytes) const {
  while (!bytes.empty()) {
    const int sent = ::send(socket_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX)), 0);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

Socket TcpListener::Accept() const {
  Socket client(::accept(socket_.Native(), nullptr, nullptr));
  if (!client) return client;
  KeepFromChildren(client.Native());
  const BOOL on = TRUE;
  setsockopt(client.Native(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return client;
}

Wakeup::Wakeup() {
  socket_system::Start();
  const SOCKET made = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  KeepFromChildren(made);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof loopback;
  if (made == INVALID_SOCKET || ::bind(made, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
      getsockname(made, reinterpret_cast<sockaddr*>(&loopback), &length) != 0 ||
      ::connect(made, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) {
    const std::string why = socket_system::LastErrorText();
    if (made != INVALID_SOCKET) ::closesocket(made);
    throw std::runtime_error("cannot create a loopback socket for waking the server: " + why);
  }
  SetNonBlocking(made);  // Raise never waits, Clear ends when nothing is left
  read_ = write_ = made;
}

Wakeup::~Wakeup() { ::closesocket(read_); }

void Wakeup::Raise() const {
  const char byte = 'w';
  ::send(write_, &byte, 1, 0);  // a full buffer is raised already
}

void Wakeup::Clear() const {
  char bytes[64];
  while (::recv(read_, bytes, sizeof bytes, 0) > 0) {
  }
}

std::vector<bool> WaitReadable(std::span<const NativeSocket> handles, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> polled;
  std::vector<std::size_t> index;  // of each entry polled in handles
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (handles[i] == kNoSocket) continue;
    polled.push_back({handles[i], POLLRDNORM, 0});
    index.push_back(i);
  }
  std::vector<bool> ready(handles.size(), false);
  if (polled.empty()) {
    Sleep(static_cast<DWORD>(timeout.count()));
    return ready;
  }
  const int count = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), static_cast<INT>(timeout.count()));
  if (count < 0) Sleep(static_cast<DWORD>(timeout.count()));  // a failed wait still takes its time: no busy loop
  if (count <= 0) return ready;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    ready[index[i]] = (polled[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
  }
  return ready;
}

}  // namespace mkii
