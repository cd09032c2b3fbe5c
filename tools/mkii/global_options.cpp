// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/global_options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "devices/jtag_clock.h"
#include "platform/utf8_path.h"
#include "programming/cli_error.h"
#include "programming/programming_session.h"
#include "programming/text.h"
#include "tools/mkii/avrdude_habits.h"
#include "tools/mkii/values.h"

namespace mkii::cli {
namespace {

constexpr char kVersion[] = "0.1.0";

// An option given with an empty value is a mistake, never the default.
std::string ClockGiven(const std::string& value) {
  return value.empty() ? "an empty value, where a clock in kHz belongs" : "";
}

uint32_t ClockOption(const std::string& text, const char* option, uint32_t byDefault) {
  if (text.empty()) return byDefault;
  const std::optional<uint64_t> kHz = ParseNumber(text, UINT32_MAX);
  if (!kHz || *kHz < kSlowestJtagClockKhz || *kHz > kFastestJtagClockKhz) {
    throw UsageError(Format("%s %s: a clock in kHz from %u to %u (%s); %s", option, text.c_str(), kSlowestJtagClockKhz,
                            kFastestJtagClockKhz, kNumberHelp, AvrdudeClockNote().c_str()));
  }
  return static_cast<uint32_t>(*kHz);
}

}  // namespace

CLI::Option* AddGlobalOptions(CLI::App& app, Arguments& arguments) {
  CLI::Option* sim = app.add_flag("--sim", arguments.sim, "use the simulated emulator (state kept between runs)");
  CLI::Option* usb =
      app.add_option("--usb", arguments.usbSerial, "use a USB emulator; =SERIAL picks one by serial number")
          ->expected(0, 1)
          ->type_name("[=SERIAL]");
  sim->excludes(usb);
  app.add_option("--device", arguments.device, "the part (default: detected from its JTAG ID and signature)")
      ->type_name("NAME");
  CLI::Option* jtagClock =
      app.add_option("-B,--jtag-clock", arguments.jtagClock,
                     Format("JTAG clock in kHz (%s; not avrdude's period in us), %u to %u, default %u: programming is "
                            "limited by the part's "
                            "maximum rated frequency, not by the clock it runs on (the quarter-of-the-clock rule is "
                            "for debugging)",
                            kNumberHelp, kSlowestJtagClockKhz, kFastestJtagClockKhz, kDefaultJtagClockKhz))
          ->type_name("KHZ")
          ->check(CLI::Validator(ClockGiven, ""));
  CLI::Option* isp = app.add_flag("--isp", arguments.isp, "program over ISP (the SPI pins) instead of JTAG");
  isp->excludes(jtagClock);  // a JTAG clock would be ignored: say so rather than drop it
  app.add_option("--isp-clock", arguments.ispClock,
                 Format("over ISP (--isp, or a part without JTAG): the SCK in kHz (%s), default %u: right for a "
                        "factory-fresh part at 1 MHz, after which SCK goes as fast as the part's clock allows; SCK "
                        "high and low each last at least 2 of the target's clocks, 3 from 12 MHz (at most a quarter "
                        "of its clock, a sixth from 12 MHz)",
                        kNumberHelp, kDefaultIspClockKhz))
      ->type_name("KHZ")
      ->check(CLI::Validator(ClockGiven, ""));
  app.add_option("--target-clock", arguments.targetClock,
                 "the board's clock (16MHz, 8000kHz) for a part whose fuses select a clock from the board (crystal, "
                 "external clock or RC): the ISP clock and the JTAG debug clock follow it as they follow the part's "
                 "own oscillator, and the lock-out guard takes a crystal's fuses that run at it; crystal: a crystal "
                 "whose frequency is not told")
      ->type_name("FREQ");
  app.add_option("--trace", arguments.trace, "append every USB transfer to FILE")->type_name("FILE");
  app.add_flag("--json", arguments.json, "print one JSON object with every operation's result");
  app.add_flag("--quiet,-q", arguments.quiet, "print nothing but errors");
  app.add_flag("-v,--verbose", arguments.verbosity, "the session's steps; twice (-vv) also a summary of the USB trace");
  app.add_flag("--force", arguments.force,
               "go on past a signature that does not match --device, or program an image built for another part");
  app.add_flag("--allow-lockout", arguments.allowLockout,
               "write fuse or lock values the lock-out guard refuses (they may lock the emulator out of the part)");
  // For the build: the completions and the man page's commands are written from this definition.
  app.add_option("--completion", arguments.completion, "print the bash or zsh completion script, or man's commands")
      ->check(CLI::IsMember({"bash", "zsh", "man", "man-help"}))
      ->group("");
  app.set_version_flag("--version", std::string("mkii ") + kVersion);
  app.footer(std::string("Numbers: ") + kNumberHelp +
             " (0xE4, 0b11100100 and 228 are one value; a leading zero does not make octal).\n"
             "Ctrl-C stops after the current page, closes the session and says what the chip holds (exit 130).\n"
             "Exit status: 0 success, 1 target or link failure or a difference, 2 usage error or bad file; "
             "mkii run: the program's exit code, 124 when the --timeout ran out.");
  app.fallthrough();
  return usb;
}

const DeviceProfile* NamedDevice(const std::string& name) {
  if (name.empty()) return nullptr;
  if (const DeviceProfile* profile = FindDeviceProfile(name)) return profile;
  throw UsageError("unknown part \"" + name + "\" (see mkii parts)");
}

uint32_t JtagClock(const std::string& text) { return ClockOption(text, "--jtag-clock", kDefaultJtagClockKhz); }

std::optional<BoardClock> TargetClock(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const auto board = ParseBoardClock(text);
  if (!board) {
    throw UsageError("--target-clock " + text +
                     ": a frequency with its unit, 1Hz to 100MHz (16MHz, 8000kHz), or crystal");
  }
  return board;
}

uint32_t IspClock(const std::string& text) { return ClockOption(text, "--isp-clock", kDefaultIspClockKhz); }

void CheckTraceFile(const std::string& path, const char* option) {
  if (path.empty()) return;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenUtf8File(path, "a"), std::fclose);
  if (!file) throw UsageError(std::string(option) + " " + path + ": cannot be written (" + std::strerror(errno) + ")");
}

void CheckInterfaceOptions(const Arguments& arguments) {
  const DeviceProfile* device = NamedDevice(arguments.device);
  if (arguments.isp && device != nullptr && !device->Has(kInterfaceIsp)) {
    throw UsageError("the " + std::string(device->name) +
                     " has no ISP (serial programming) interface: --isp does not "
                     "apply; it is programmed over JTAG");
  }
  const bool ispOnly = device != nullptr && !device->Has(kInterfaceJtag);
  // Without --device the part may be one that is found over ISP.
  if (!arguments.ispClock.empty() && !arguments.isp && !ispOnly && device != nullptr) {
    throw UsageError("--isp-clock requires --isp, or a --device without JTAG");
  }
  if (!arguments.jtagClock.empty() && ispOnly) {
    throw UsageError(std::string(device->name) + " has no JTAG: -B does not apply; --isp-clock sets the ISP clock");
  }
}

}  // namespace mkii::cli
