// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One run of the command chosen on the command line (all but the standalone ones): its
// options checked and its files read before the emulator is touched, then its handler, on
// a programming session where it needs one.

#include <cstdio>

#include "tools/mkii/arguments.h"
#include "tools/mkii/host_reports.h"
#include "tools/mkii/output.h"

namespace mkii::cli {

void RunCommand(const Arguments& arguments, Output& output, HostReports& reports, std::FILE* standardOutput);

}  // namespace mkii::cli
