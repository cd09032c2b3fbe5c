// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// avrdude's options, which users of that tool type out of habit: each gets a line saying
// mkii's form, and the command line as a whole is said again in mkii's words.

#include <optional>
#include <string>
#include <vector>

namespace mkii::cli {

struct AvrdudeAnswer {
  std::vector<std::string> lines;  // one for each of avrdude's options
  std::string command;             // the mkii command for the whole line
};

// Nothing when the words (the arguments, without the program's name) hold none of avrdude's
// options that mkii does not share.
std::optional<AvrdudeAnswer> AnswerAvrdudeHabits(const std::vector<std::string>& words);

// For mkii's -B: avrdude's -B is the bit clock's period in microseconds.
std::string AvrdudeClockNote();

}  // namespace mkii::cli
