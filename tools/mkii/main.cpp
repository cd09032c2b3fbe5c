// SPDX-License-Identifier: GPL-3.0-or-later
// mkii: programs and reads AVR parts through a JTAGICE mkII (or the simulated one) from a
// shell or a build script, on the agent's own core. Its commands are in the command table.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "link/protocol_trace.h"
#include "platform/environment.h"
#include "platform/unique_file.h"
#include "platform/utf8_path.h"
#include "programming/cli_error.h"
#include "programming/text.h"
#include "tools/mkii/avrdude_habits.h"
#include "tools/mkii/command_line.h"
#include "tools/mkii/command_run.h"
#include "tools/mkii/command_table.h"
#include "tools/mkii/completion.h"
#include "tools/mkii/console.h"
#include "tools/mkii/global_options.h"
#include "tools/mkii/help_format.h"
#include "tools/mkii/host_reports.h"
#include "tools/mkii/interrupt.h"
#include "tools/mkii/output.h"
#include "tools/mkii/trace_summary.h"
#include "tools/mkii/unknown_option.h"

namespace mkii::cli {
namespace {

// Standard output carries results only: the link's own diagnostics, printed on standard
// output, are moved to standard error, and results go to a copy of the original.
class ResultsStream {
 public:
  ResultsStream() {
    std::fflush(stdout);
    const int copy = dup(STDOUT_FILENO);
    if (copy < 0) return;
    copy_.reset(fdopen(copy, "w"));
    if (!copy_) {
      close(copy);
      return;
    }
    dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  std::FILE* File() const { return copy_ ? copy_.get() : stdout; }

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, Closer> copy_;
};

// -vv: the run's transfers go to a trace file (a temporary one without --trace) that is
// summed up at the end.
class TraceForSummary {
 public:
  explicit TraceForSummary(Arguments& arguments) : wanted_(arguments.verbosity >= 2) {
    if (wanted_ && arguments.trace.empty()) {
      std::filesystem::path path;
      const int fd = CreateUniqueFile(std::filesystem::temp_directory_path() / "mkii-trace-", path);
      if (fd < 0) {
        wanted_ = false;
      } else {
        close(fd);
        temporary_ = Utf8Name(path);
        arguments.trace = temporary_;
      }
    }
    path_ = arguments.trace;
    if (!path_.empty()) SetEnvironmentValue(kTraceEnvironmentVariable, path_);
    if (std::ifstream existing{Utf8Path(path_), std::ios::ate}) start_ = existing.tellg();
  }
  ~TraceForSummary() {
    if (!temporary_.empty()) std::filesystem::remove(Utf8Path(temporary_), ignored_);
  }
  TraceForSummary(const TraceForSummary&) = delete;
  TraceForSummary& operator=(const TraceForSummary&) = delete;

  void Print() const {
    if (!wanted_) return;
    std::ifstream trace(Utf8Path(path_));
    trace.seekg(start_);  // this run's lines only
    WriteText(stderr, "mkii: " + SummariseTrace(trace) + "\n");
  }

 private:
  bool wanted_;
  std::string path_;
  std::string temporary_;
  std::streamoff start_ = 0;
  std::error_code ignored_;
};

int PrintWrittenFromTheCommandLine(const CLI::App& app, const std::string& kind) {
  if (kind == "man-help") {
    if (auto* formatter = dynamic_cast<HelpFormatter*>(app.get_formatter().get())) formatter->withoutCommands = true;
    return std::fputs(app.help().c_str(), stdout) < 0 ? kExitFailed : kExitOk;
  }
  const std::string text = kind == "bash"  ? BashCompletion(app)
                           : kind == "zsh" ? ZshCompletion(app)
                                           : ManPageCommands(app);
  return WriteText(stdout, text) ? kExitOk : kExitFailed;
}

// The whole command line, from the global options and the command table; returns the --usb
// option, whose count tells whether it was given.
const CLI::Option* DescribeCommandLine(CLI::App& app, Arguments& arguments) {
  auto formatter = std::make_shared<HelpFormatter>();
  formatter->label("[SUBCOMMAND]", "COMMAND ...");
  formatter->label("SUBCOMMAND", "COMMAND ...");
  app.formatter(formatter);
  app.allow_windows_style_options(false);  // "/" starts a path, never an option
  const CLI::Option* usb = AddGlobalOptions(app, arguments);
  AddCommands(app, arguments);
  AddGlobalOptionsToHelp(app);
  return usb;
}

// The chosen command's run, with its results on standard output and the exit status.
int RunChosenCommand(Arguments& arguments) {
  // A standalone command speaks as "mkii gdbserver: ", the others as "mkii: ".
  if (const auto* standalone = std::get_if<StandaloneHandler>(&arguments.chosen->handler)) {
    SetEnvironmentValue(kMessagePrefixEnvironmentVariable, "mkii " + arguments.command);
    return (*standalone)(arguments);
  }
  SetEnvironmentValue(kMessagePrefixEnvironmentVariable, "mkii");
  CatchInterrupts();
  const ResultsStream results;
  // With the data on standard output, everything else goes to standard error.
  const bool dataOnStandardOutput = arguments.chosen->dataToFile && arguments.File() == "-";
  Output output(dataOnStandardOutput ? stderr : results.File(), {arguments.json, arguments.quiet, arguments.verbosity});
  const TraceForSummary trace(arguments);
  HostReports reports;
  int status = kExitOk;
  try {
    RunCommand(arguments, output, reports, results.File());
    status = output.Finish(kExitOk, std::nullopt, {});
  } catch (const CliError& error) {
    status = output.Finish(error.ExitStatus(), error.what(), reports.Take());
  } catch (const std::exception& error) {
    status = output.Finish(kExitFailed, std::string("unexpected failure: ") + error.what(), reports.Take());
  }
  trace.Print();
  return status;
}

int Main(int argc, char** argv) {
  Arguments arguments;
  CLI::App app("mkii: program AVR parts through a JTAGICE mkII emulator", "mkii");
  const CLI::Option* usb = DescribeCommandLine(app, arguments);
  const auto usageError = [&](const std::string& message) {
    Output output(stdout, {WantsJson(argc, argv), false});
    return output.Finish(kExitUsage, message + " (see mkii --help)", {});
  };
  if (const std::optional<AvrdudeAnswer> avrdude = AnswerAvrdudeHabits({argv + 1, argv + argc})) {
    Output output(stdout, {WantsJson(argc, argv), false});
    return output.Finish(kExitUsage, "avrdude's options are not mkii's; in mkii's words: " + avrdude->command,
                         avrdude->lines);
  }
  if (const std::optional<std::string> unknown = UnknownOption(app, argc, argv)) return usageError(*unknown);
  if (const std::optional<std::string> mistyped = MistypedWord(app, argc, argv)) return usageError(*mistyped);
  try {
    app.parse(argc, argv);
    arguments.usb = usb->count() > 0;
  } catch (const CLI::Success& done) {
    return app.exit(done);  // --help, --version
  } catch (const CLI::ParseError& error) {
    return usageError(UsageMessage(error, argc, argv));
  }
  if (!arguments.completion.empty()) return PrintWrittenFromTheCommandLine(app, arguments.completion);
  if (arguments.chosen == nullptr) {
    if (argc == 1) {
      WriteText(stdout, app.help());
      return kExitOk;
    }
    return usageError("no command given: say what to do, one of " + JoinedNames(CommandNames(app)));
  }
  return RunChosenCommand(arguments);
}

}  // namespace
}  // namespace mkii::cli

int main(int argc, char** argv) {
  mkii::cli::PrepareStandardStreams();
  try {
    std::vector<std::string> arguments = mkii::cli::CommandLineArguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return mkii::cli::Main(static_cast<int>(arguments.size()), pointers.data());
  } catch (...) {  // nothing may end the run without a word
    std::fputs("mkii: unexpected failure\n", stderr);
    return mkii::kExitFailed;
  }
}
