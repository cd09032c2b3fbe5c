// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Where read puts what it read: "-" is standard output; a regular file is replaced in one
// step, once everything is there, so an interrupted or failed read leaves the old file as it
// was; a symbolic link gets its target replaced, not the link; a device node or pipe is
// written into, never replaced.

#include <cstdio>
#include <string>
#include <string_view>

namespace mkii::cli {

class OutputFile {
 public:
  // standardOutput: the stream "-" stands for.
  OutputFile(std::string name, std::FILE* standardOutput) : name_(std::move(name)), standardOutput_(standardOutput) {}

  const std::string& Name() const { return name_; }
  bool IsStandardOutput() const { return name_ == "-"; }
  // Throws a usage error for a destination that can never be written (a folder).
  void CheckDestination() const;
  // Throws a CliError naming the file and the system's reason (a full disk among them).
  void Write(std::string_view data) const;

 private:
  std::string name_;
  std::FILE* standardOutput_;
};

}  // namespace mkii::cli
