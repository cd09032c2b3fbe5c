// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// mkii doctor: checks the protocol facts (protocol/protocol_facts.h) on the emulator attached,
// the assumed ones above all, with a sequence that changes nothing a user keeps: the sign-on,
// every parameter read with its size, a set and read-back of each JTAG clock setting and
// each emulator mode, over ISP the signature, over debugWIRE a sync. The mode and the clock
// are set back as they were. Each fact is then shown confirmed, contradicted or not
// checkable here, and the whole exchange is in a trace file for a report.

#include <string>

#include "tools/mkii/output.h"

namespace mkii::cli {

struct DoctorOptions {
  bool isp = false;        // also the ISP checks (the ISP cable on a part that answers)
  bool debugWire = false;  // also the debugWIRE checks (a part in debugWIRE)
  std::string tracePath;   // where the exchange is recorded, named in the closing lines
};

// The trace a doctor run writes when none was asked for: MKII_TRACE's file, else
// mkii-doctor-YYYYMMDD-HHMMSSZ.trace (the time in UTC) in the current folder.
std::string DoctorTracePath();

// Prints the table; throws a TargetError when the emulator does not sign on or a fact is
// contradicted.
void RunDoctor(const DoctorOptions& options, Output& output);

}  // namespace mkii::cli
