// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The simulated target's USART0 as a serial line to the outside, for any process that runs
// the simulator (mkii gdbserver, a debugger host with the agent). MKII_SIM_SERIAL says
// where the target's output goes: "stdout", "stderr", "pty" (a pseudo-terminal, whose name
// is printed on standard error; what is written to it is the target's input), or a file,
// appended to. MKII_SIM_SERIAL_INPUT names a file (or a FIFO) whose bytes the target
// receives.

#include <memory>

struct avr_t;

namespace mkii::sim {

inline constexpr char kSerialEnvironmentVariable[] = "MKII_SIM_SERIAL";
inline constexpr char kSerialInputEnvironmentVariable[] = "MKII_SIM_SERIAL_INPUT";

class SerialPort {
 public:
  virtual ~SerialPort() = default;  // lets go of the core's USART0 and the line
};

// USART0 of the core connected as the environment says; none when it says nothing, or when
// the line cannot be opened (reported on standard error, the core runs on without it).
std::unique_ptr<SerialPort> AttachSerialPort(avr_t* avr);

}  // namespace mkii::sim
