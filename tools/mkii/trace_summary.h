// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// -vv: one line about a run's protocol trace (see link/protocol_trace.h): the commands by
// kind, the bytes each way and the time on the link.

#include <istream>
#include <string>

namespace mkii::cli {

std::string SummariseTrace(std::istream& trace);

}  // namespace mkii::cli
