// SPDX-License-Identifier: GPL-3.0-or-later
#include <memory>
#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/socket_system.h"
#include "platform/tcp_socket.h"

namespace mkii {

TcpListener::TcpListener(const std::string& address, uint16_t port) {
  socket_system::Start();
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
  socket_ = Socket(socket_system::NewStreamSocket(found->ai_family));
  socket_system::HoldPortAlone(socket_.Native());
  if (!socket_ || ::bind(socket_.Native(), found->ai_addr, static_cast<socklen_t>(found->ai_addrlen)) != 0 ||
      ::listen(socket_.Native(), 4) != 0) {
    throw std::runtime_error("cannot listen on " + address + ":" + service + ": " + socket_system::LastErrorText());
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(socket_.Native(), reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

}  // namespace mkii
