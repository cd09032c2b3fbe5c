// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The failures that end a run, with the exit status they give.

#include <stdexcept>
#include <string>

namespace mkii {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the target or the link failed, or a verify differed
inline constexpr int kExitUsage = 2;   // a usage error or a bad input file

class CliError : public std::runtime_error {
 public:
  CliError(int exitStatus, const std::string& message) : std::runtime_error(message), exitStatus_(exitStatus) {}
  int ExitStatus() const { return exitStatus_; }

 private:
  int exitStatus_;
};

// The user's input (arguments, files) is wrong; nothing was changed on the target.
inline CliError UsageError(const std::string& message) { return CliError(kExitUsage, message); }
// The target, the emulator or the link did not do what was asked.
inline CliError TargetError(const std::string& message) { return CliError(kExitFailed, message); }

}  // namespace mkii
