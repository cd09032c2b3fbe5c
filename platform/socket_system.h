// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The few socket calls that differ between POSIX and Winsock, for the units of the platform
// layer that are the same on both.

#include <string>

#include "platform/tcp_socket.h"

namespace mkii::socket_system {

// Before the first socket call of the process (Winsock's start; nothing on POSIX).
void Start();
// A stream socket of the family for this process only (no program it starts inherits it);
// kNoSocket when the system has none.
NativeSocket NewStreamSocket(int family);
// A listening socket's port is refused to others while it is in use, and free again at once
// when the server ends.
void HoldPortAlone(NativeSocket socket);
// The system's words for the last socket call's failure.
std::string LastErrorText();

}  // namespace mkii::socket_system
