// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/run_command.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "devices/jtag_clock.h"
#include "link/protocol_trace.h"
#include "platform/environment.h"
#include "programming/cli_error.h"
#include "programming/text.h"
#include "tools/gdbserver/debugwire_server.h"
#include "tools/gdbserver/firmware_run.h"
#include "tools/mkii/hardware_hint.h"
#include "tools/mkii/interrupt.h"
#include "tools/mkii/link_environment.h"
#include "tools/mkii/output.h"

namespace mkii::cli {
namespace {

using gdb::RunEnd;
using gdb::RunOutcome;

double Seconds(const RunOutcome& outcome) { return static_cast<double>(outcome.ran.count()) / 1000.0; }

std::string EndName(RunEnd end) {
  switch (end) {
    case RunEnd::Exit:
      return "exit";
    case RunEnd::Until:
      return "until";
    case RunEnd::Timeout:
      return "timeout";
    case RunEnd::Interrupted:
      return "interrupted";
    case RunEnd::Stopped:
      return "stopped";
  }
  return "stopped";
}

int StatusOf(const RunOutcome& outcome) {
  switch (outcome.end) {
    case RunEnd::Exit:
      return outcome.exitCode & 0xFF;  // what a shell sees of exit()
    case RunEnd::Until:
      return kExitOk;
    case RunEnd::Timeout:
      return kExitTimeout;
    case RunEnd::Interrupted:
      return kExitInterrupted;
    case RunEnd::Stopped:
      return kExitFailed;
  }
  return kExitFailed;
}

std::string Where(const RunOutcome& outcome) {
  return Format("0x%05X", outcome.pc) + (outcome.stopped.empty() ? "" : " (" + outcome.stopped + ")");
}

// One line for people: how the run ended.
std::string Summary(const RunOutcome& outcome, const RunArguments& arguments) {
  const std::string after = Format(" after %.2f s", Seconds(outcome));
  switch (outcome.end) {
    case RunEnd::Exit:
      return "the program called exit(" + std::to_string(outcome.exitCode) + ")" + after;
    case RunEnd::Until:
      return "the program reached " + outcome.stopped + after;
    case RunEnd::Timeout:
      return Format("timed out after %g s: the program was stopped at ", arguments.timeoutSeconds) + Where(outcome);
    case RunEnd::Interrupted:
      return "interrupted: the program was stopped at " + Where(outcome);
    case RunEnd::Stopped:
      return "the program stopped at " + Where(outcome) + after + " without reaching exit";
  }
  return {};
}

std::string XmlEscaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        // XML 1.0 has no place for other control characters.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') escaped += c;
    }
  }
  return escaped;
}

void WriteJunit(const std::string& path, const RunOutcome& outcome, const RunArguments& arguments, int status) {
  std::ofstream file(path);
  const std::string name = XmlEscaped(std::filesystem::path(arguments.elf).filename().string());
  const std::string time = Format("%.3f", Seconds(outcome));
  file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       << "<testsuites>\n<testsuite name=\"mkii run\" tests=\"1\" failures=\"" << (status == 0 ? 0 : 1)
       << "\" errors=\"0\" time=\"" << time << "\">\n"
       << "<testcase classname=\"" << XmlEscaped(outcome.part) << "\" name=\"" << name << "\" time=\"" << time
       << "\">\n";
  if (status != 0) {
    file << "<failure type=\"" << EndName(outcome.end) << "\" message=\"" << XmlEscaped(Summary(outcome, arguments))
         << "\"/>\n";
  }
  file << "<system-out>" << XmlEscaped(outcome.output) << "</system-out>\n</testcase>\n</testsuite>\n</testsuites>\n";
  if (!file.flush()) throw TargetError("cannot write the JUnit report " + path);
}

void PrintTap(const RunOutcome& outcome, const RunArguments& arguments, int status) {
  std::printf("TAP version 13\n1..1\n");
  std::istringstream lines(outcome.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::printf("# %s\n", line.c_str());
  }
  std::printf("%s 1 - %s: %s\n", status == 0 ? "ok" : "not ok",
              std::filesystem::path(arguments.elf).filename().string().c_str(), Summary(outcome, arguments).c_str());
  std::fflush(stdout);
}

// Standard output carries the program's output, unless it carries TAP or JSON.
gdb::RunHooks Hooks(const RunSettings& settings, const RunArguments& arguments) {
  gdb::RunHooks hooks;
  std::FILE* shown = arguments.tap ? nullptr : settings.json ? stderr : stdout;
  hooks.output = [shown](std::string_view text) {
    if (shown == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), shown);
    std::fflush(shown);
  };
  hooks.say = [quiet = settings.quiet](const std::string& line) {
    if (!quiet) std::fprintf(stderr, "mkii run: %s\n", line.c_str());
  };
  hooks.interrupted = [] { return InterruptRequested(); };
  return hooks;
}

constexpr char kTimeoutUsage[] = "a time in seconds above 0, as 10 or 0.5";
// A limit far past any test's, so that the time in milliseconds stays a number the clock holds.
constexpr double kLongestTimeoutSeconds = 1e9;

bool TimeoutFits(double seconds) { return std::isfinite(seconds) && seconds > 0 && seconds <= kLongestTimeoutSeconds; }

// --timeout's text: a plain number of seconds (not inf, nan or 1s), else the usage.
std::string TimeoutProblem(const std::string& text) {
  double seconds = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, seconds);
  return error == std::errc() && stop == end && TimeoutFits(seconds) ? std::string() : kTimeoutUsage;
}

}  // namespace

void AddRunOptions(CLI::App& run, RunArguments& arguments) {
  run.add_option("FILE", arguments.elf, "the program, an .elf file")->required()->type_name("FILE");
  run.add_option("--until", arguments.until, "also end the run when the program reaches this function")
      ->type_name("SYMBOL");
  run.add_option("--timeout", arguments.timeoutSeconds, "stop the program after this time")
      ->capture_default_str()
      ->check(CLI::Validator(TimeoutProblem, "", "timeout"))
      ->type_name("SECONDS");
  run.add_flag("--tap", arguments.tap, "print the result as TAP (the program's output as its comments)");
  run.add_option("--junit", arguments.junit, "also write the result as a JUnit XML report")->type_name("FILE");
  run.add_flag("--enable-debugwire", arguments.enableDebugWire,
               "for a part without JTAG: program DWEN over ISP when debugWIRE is off, then wait for the power "
               "cycle the part needs");
}

int RunFirmwareCommand(const RunSettings& settings, const RunArguments& arguments) {
  Output output(stdout, {settings.json && !arguments.tap, settings.quiet || arguments.tap, 0});
  output.Run().Set("command", "run");
  int status = kExitFailed;
  try {
    CatchInterrupts();
    if (!settings.trace.empty()) SetEnvironmentValue(kTraceEnvironmentVariable, settings.trace);
    if (settings.debugClockKhz) {
      SetEnvironmentValue(kDebugClockEnvironmentVariable, std::to_string(*settings.debugClockKhz));
    }
    const LinkEnvironment environment =
        PrepareLinkEnvironment({settings.sim, settings.usb, settings.usbSerial, settings.part});
    RequireUsableSimState(environment);
    gdb::ServerOptions options;
    options.agentPath = settings.agent;
    options.part = settings.part;
    options.force = settings.force;
    options.allowLockout = settings.allowLockout;
    options.enableDebugWire = arguments.enableDebugWire;
    options.ispClockKhz = settings.ispClockKhz;
    options.simulated = environment.sim;
    options.hints = MkiiHints("mkii gdbserver");
    // No server and no monitor here: run's own option, and the server's command as another tool.
    options.debugWireHints = {"run", "run again with --enable-debugwire", "the run ends",
                              "monitor debugwire disable in mkii gdbserver"};
    if (arguments.enableDebugWire && !gdb::ServesOverDebugWire(options)) {
      throw UsageError("--enable-debugwire is for a part without JTAG that has debugWIRE, named with --device");
    }
    if (!TimeoutFits(arguments.timeoutSeconds)) throw UsageError(std::string("--timeout: ") + kTimeoutUsage);
    const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(arguments.timeoutSeconds * 1000));
    const RunOutcome outcome =
        gdb::RunFirmware(options, {arguments.elf, arguments.until, timeout}, Hooks(settings, arguments));
    status = StatusOf(outcome);
    Json& record = output.Operation("run");
    record.Set("ok", status == 0).Set("end", EndName(outcome.end)).Set("pc", outcome.pc);
    if (outcome.end == RunEnd::Exit) record.Set("exit_code", outcome.exitCode);
    if (!outcome.stopped.empty()) record.Set("symbol", outcome.stopped);
    record.Set("output", outcome.output).Set("seconds", Seconds(outcome));
    output.Run().Set("part", outcome.part).Set("interface", outcome.debugWire ? "debugwire" : "jtag");
    output.Run().Set("backend", environment.sim ? "sim" : "usb");
    if (!arguments.junit.empty()) WriteJunit(arguments.junit, outcome, arguments, status);
    if (arguments.tap) PrintTap(outcome, arguments, status);
    if (!settings.quiet && !arguments.tap) std::fprintf(stderr, "mkii run: %s\n", Summary(outcome, arguments).c_str());
    return output.Finish(status, std::nullopt, {});
  } catch (const CliError& error) {
    return output.Finish(error.ExitStatus(), error.what(), {});
  } catch (const std::exception& error) {
    return output.Finish(kExitFailed, error.what(), {});
  }
}

}  // namespace mkii::cli
