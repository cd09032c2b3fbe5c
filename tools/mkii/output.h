// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Where a run's results go: lines for people on standard output, one JSON object per run
// with --json, errors and warnings on standard error, progress on standard error.

#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tools/mkii/json.h"
#include "tools/mkii/progress.h"

namespace mkii::cli {

struct OutputOptions {
  bool json = false;
  bool quiet = false;
  int verbosity = 0;  // -v: the session's steps on standard error; -vv: also the trace summary
};

class Output {
 public:
  // results: the stream for results (standard output, kept apart from the library's output).
  Output(std::FILE* results, const OutputOptions& options);

  // A result line for people; nothing with --json or --quiet.
  void Line(const std::string& text);
  // A step of the session, on standard error with -v.
  void Step(const std::string& text) const;
  // Always shown on standard error, and kept in the JSON object.
  void Warning(const std::string& text);
  // "Note: text", a result line, also kept in the JSON object's warnings.
  void Note(const std::string& text);
  // A new record {"operation": name, "ok": false, ...}; stays valid for the whole run.
  Json& Operation(const std::string& name);
  // Members of the run's JSON object (command, part, emulator, ...).
  Json& Run() { return run_; }

  ProgressStyle Progress() const { return progress_; }
  bool JsonMode() const { return options_.json; }
  int Verbosity() const { return options_.verbosity; }

  // Shows the error with the lines that explain it, prints the JSON object; returns exitStatus.
  int Finish(int exitStatus, const std::optional<std::string>& error, const std::vector<std::string>& details);

 private:
  std::FILE* results_;
  OutputOptions options_;
  ProgressStyle progress_;
  Json run_ = Json::Object();
  std::deque<Json> operations_;  // a deque keeps references to its records valid
  std::vector<std::string> warnings_;
};

}  // namespace mkii::cli
