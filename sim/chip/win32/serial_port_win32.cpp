// SPDX-License-Identifier: GPL-3.0-or-later
// Windows: the target's USART0 has no line to the outside. The POSIX line's pieces (a
// pseudo-terminal, non-blocking descriptors, a FIFO polled for input) have no stand-in here,
// so a line asked for is reported, not left silent, and the core runs on without it.

#include <cstdio>

#include "platform/environment.h"
#include "sim/chip/serial_port.h"

namespace mkii::sim {

std::unique_ptr<SerialPort> AttachSerialPort(avr_t*) {
  for (const char* variable : {kSerialEnvironmentVariable, kSerialInputEnvironmentVariable}) {
    if (!EnvironmentValue(variable).value_or("").empty()) {
      std::fprintf(stderr, "%s: %s: the target's USART0 has no serial line on Windows\n",
                   MessagePrefix("mkii-sim").c_str(), variable);
    }
  }
  return nullptr;
}

}  // namespace mkii::sim
