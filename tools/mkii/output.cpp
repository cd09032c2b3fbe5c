// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/output.h"

#include "tools/mkii/console.h"

namespace mkii::cli {

Output::Output(std::FILE* results, const OutputOptions& options)
    : results_(results), options_(options), progress_(options.quiet ? ProgressStyle::Off : ProgressStyleFor(stderr)) {}

void Output::Line(const std::string& text) {
  if (options_.json || options_.quiet) return;
  WriteText(results_, text + "\n");
  std::fflush(results_);
}

void Output::Step(const std::string& text) const {
  if (options_.verbosity > 0) WriteText(stderr, "mkii: " + text + "\n");
}

void Output::Warning(const std::string& text) {
  WriteText(stderr, "mkii: warning: " + text + "\n");
  warnings_.push_back(text);
}

void Output::Note(const std::string& text) {
  Line("Note: " + text);
  warnings_.push_back(text);
}

Json& Output::Operation(const std::string& name) {
  operations_.push_back(Json::Object().Set("operation", name).Set("ok", false));
  return operations_.back();
}

int Output::Finish(int exitStatus, const std::optional<std::string>& error, const std::vector<std::string>& details) {
  if (error) {
    for (const std::string& line : details) WriteText(stderr, "mkii: " + line + "\n");
    WriteText(stderr, "mkii: " + *error + "\n");
  }
  if (!options_.json) return exitStatus;
  Json operations = Json::Array();
  for (const Json& operation : operations_) operations.Push(operation);
  Json warnings = Json::Array();
  for (const std::string& warning : warnings_) warnings.Push(warning);
  Json detailLines = Json::Array();
  for (const std::string& line : details) detailLines.Push(line);
  run_.Set("operations", std::move(operations)).Set("warnings", std::move(warnings));
  run_.Set("ok", exitStatus == 0).Set("exit_status", exitStatus);
  run_.Set("error", error ? Json(*error) : Json());
  if (error) run_.Set("error_details", std::move(detailLines));
  WriteText(results_, run_.Dump() + "\n");
  std::fflush(results_);
  return exitStatus;
}

}  // namespace mkii::cli
