// SPDX-License-Identifier: GPL-3.0-or-later
// The built mkii program, run as a user runs it, against the simulated emulator: each run
// is its own process, and the simulated chip keeps its memories in a state file between runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "devices/device_profiles.h"
#include "link/emulator_device.h"
#include "link/usb_access.h"
#include "mkii/debug_agent.h"
#include "sim/bench.h"
#include "sim/simulated_usb.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

int Shell(const std::string& command) {
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

class Mkii : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mkii-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    if (!std::filesystem::exists(Example("blink.hex"))) GTEST_SKIP() << "the AVR toolchain built no example image";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One run of mkii with a clean environment: the test's state file, plus environment.
  Result Run(const std::string& arguments, const std::string& environment = "") {
    const std::string command = "env -u MKII_USB -u MKII_USB_SERIAL -u MKII_TRACE -u MKII_SIM_DEVICE MKII_SIM_STATE=" +
                                Quoted(Path("chip.state")) + " " + environment + " " + Quoted(MKII_BINARY) + " " +
                                arguments + " >" + Quoted(Path("out")) + " 2>" + Quoted(Path("err")) + " </dev/null";
    Result result;
    result.status = Shell(command);
    result.out = ReadAll(Path("out"));
    result.err = ReadAll(Path("err"));
    return result;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // An example image: blink's unless the name says otherwise.
  static std::string Example(const std::string& name) {
    const std::string example = name.starts_with("boot_count") ? "boot_count" : "blink";
    return std::string(MKII_EXAMPLES) + "/" + example + "/" + name;
  }

  std::filesystem::path dir_;
};

// The agent in this process, on the simulated chip that a state file keeps, as a debugger
// host uses it; the chip is let go (its state saved) when this ends.
class AgentOnTheChip {
 public:
  explicit AgentOnTheChip(const std::string& statePath) {
    mkii::ReleaseEmulatorDevice();
    mkii::usb::InstallUsbAccessFactory(mkii::sim::CreateSimulatedUsbAccess);
    mkii::sim::EmulatorOptions options;
    options.statePath = statePath;
    mkii::sim::Bench::Instance().Reset(std::move(options));
    GetYGR(&table_);
  }
  ~AgentOnTheChip() {
    mkii::ReleaseEmulatorDevice();
    mkii::usb::InstallUsbAccessFactory({});
    mkii::sim::Bench::Instance().Reset(mkii::sim::EmulatorOptions{});
  }
  AgentOnTheChip(const AgentOnTheChip&) = delete;
  AgentOnTheChip& operator=(const AgentOnTheChip&) = delete;

  DebugAgentTable& agent() { return table_; }
  bool HasCore() { return mkii::sim::Bench::Instance().Emulator().Target().ExecutesCode(); }

 private:
  DebugAgentTable table_{};
};

#define EXPECT_RUN(result, expectedStatus) \
  EXPECT_EQ((result).status, expectedStatus) << "stdout:\n" << (result).out << "stderr:\n" << (result).err

TEST_F(Mkii, InfoShowsTheEmulatorThePartAndItsBits) {
  const Result info = Run("--sim info");
  EXPECT_RUN(info, 0);
  EXPECT_THAT(info.out, AllOf(HasSubstr("JTAGICE mkII (simulated), serial number 070000000001"),
                              HasSubstr("Part        ATmega128 (detected)"), HasSubstr("Signature   1E 97 02"),
                              HasSubstr("JTAG ID     0x0970203F (part number 0x9702"), HasSubstr("Target      5.00 V"),
                              HasSubstr("SUT/CKSEL  10/0001  calibrated internal RC oscillator 1 MHz"),
                              HasSubstr("LB         11       Mode 1: No memory lock features enabled")));
}

TEST_F(Mkii, InfoSaysWhetherTheSimulatedTargetRunsCode) {
  const bool core = AgentOnTheChip(Path("probe.state")).HasCore();
  EXPECT_THAT(Run("--sim info").out, HasSubstr(core ? "Simulation  CPU core (simavr)"
                                                    : "Simulation  memory only (no CPU core for this part)"));
  if (!core) return;
  EXPECT_THAT(Run("--sim info", "MKII_SIM_CORE=off").out, HasSubstr("Simulation  memory only (CPU core turned off)"));
}

// Programmed by mkii, run by a debugger through the agent, read back by mkii: the example
// counts its starts in EEPROM.
TEST_F(Mkii, AProgramRunThroughTheAgentLeavesItsCountInEeprom) {
  EXPECT_RUN(Run("--sim -q program " + Example("boot_count.hex")), 0);
  for (uint8_t expected = 1; expected <= 2; ++expected) {
    {
      AgentOnTheChip chip(Path("chip.state"));
      if (!chip.HasCore()) GTEST_SKIP() << "no CPU core in this build";
      const auto block = mkii::BuildDeviceDescriptorBlock(mkii::DefaultDeviceProfile());
      ASSERT_EQ(chip.agent().Connect(block.data()), 0);
      EXPECT_EQ(chip.agent().Run(1), 0);  // returns when the program sleeps for good
      EXPECT_EQ(chip.agent().Disconnect(), 0);
    }
    EXPECT_RUN(Run("--sim read --eeprom " + Path("eeprom.bin")), 0);
    EXPECT_EQ(ReadAll(Path("eeprom.bin")).at(0), static_cast<char>(expected));
  }
}

TEST_F(Mkii, ProgramThenVerifyInSeparateRuns) {
  const Result program = Run("--sim program " + Example("blink.hex"));
  EXPECT_RUN(program, 0);
  EXPECT_THAT(program.out,
              AllOf(HasSubstr("Erased the ATmega128: OK"), HasSubstr("of flash from"), HasSubstr("Verified ")));
  EXPECT_THAT(program.err, IsEmpty());
  const Result verify = Run("--sim verify " + Example("blink.hex"));
  EXPECT_RUN(verify, 0);
  EXPECT_THAT(verify.out, HasSubstr("OK"));

  // A factory-fresh chip (erased flash) differs at the image's first byte.
  const Result fresh = Run("--sim verify " + Example("blink.hex"), "MKII_SIM_STATE=" + Quoted(Path("fresh.state")));
  EXPECT_RUN(fresh, 1);
  EXPECT_THAT(fresh.err, HasSubstr("verify failed: flash differs at 0x00000: the file has 0x0C, the target 0xFF"));
  EXPECT_THAT(fresh.out, Not(HasSubstr("OK")));
}

TEST_F(Mkii, ReadBackMatchesTheImageAndErasedFlashElsewhere) {
  EXPECT_RUN(Run("--sim -q program " + Example("blink.hex")), 0);
  EXPECT_RUN(Run("--sim read " + Path("back.hex")), 0);
  const std::string image = Quoted(Example("blink.hex"));
  const std::string back = Quoted(Path("back.hex"));
  EXPECT_EQ(
      Shell(std::string(MKII_SREC_CMP) + " " + image + " -intel " + back + " -intel -crop -over " + image + " -intel"),
      0);
  EXPECT_EQ(Shell(std::string(MKII_SREC_CMP) + " " + back + " -intel -exclude -over " + image +
                  " -intel -generate 0 0x20000 -constant 0xFF -exclude -over " + image + " -intel"),
            0);
  EXPECT_FALSE(std::filesystem::exists(Path("back.hex.tmp")));
}

TEST_F(Mkii, ElfAndBinaryInput) {
  EXPECT_RUN(Run("--sim -q program " + Example("blink.elf")), 0);
  EXPECT_RUN(Run("--sim -q program --eeprom " + Example("blink.elf")), 0);
  EXPECT_RUN(Run("--sim verify " + Example("blink.hex")), 0);
  EXPECT_RUN(Run("--sim verify --eeprom " + Example("blink.eep")), 0);
  ASSERT_EQ(Shell(std::string(MKII_SREC_CAT) + " " + Quoted(Example("blink.hex")) + " -intel -o " +
                  Quoted(Path("blink.bin")) + " -binary"),
            0);
  EXPECT_RUN(Run("--sim verify " + Path("blink.bin")), 0);
  EXPECT_RUN(Run("--sim read --eeprom " + Path("eeprom.bin")), 0);
  EXPECT_EQ(ReadAll(Path("eeprom.bin")).substr(0, 16), std::string("Hello from mkii\0", 16));
}

TEST_F(Mkii, FusesAndLockReadWriteVerify) {
  const Result fuses = Run("--sim fuses");
  EXPECT_RUN(fuses, 0);
  EXPECT_THAT(fuses.out, AllOf(HasSubstr("low 0xE1, high 0x99, extended 0xFD"), HasSubstr("JTAG interface enabled"),
                               HasSubstr("calibrated internal RC oscillator 1 MHz")));
  EXPECT_RUN(Run("--sim fuses write 0xE4 19 fd"), 0);  // RC at 8 MHz, on-chip debugging on
  EXPECT_RUN(Run("--sim fuses verify E4 19 FD"), 0);
  const Result differs = Run("--sim fuses verify E1 99 FD");
  EXPECT_RUN(differs, 1);
  EXPECT_THAT(differs.err, HasSubstr("fuses differ: the low fuse is 0xE4, expected 0xE1"));

  EXPECT_THAT(Run("--sim lock read").out, HasSubstr("Mode 1: No memory lock features enabled"));
  EXPECT_RUN(Run("--sim lock write EF"), 0);  // SPM prohibited in the boot section
  EXPECT_RUN(Run("--sim lock verify 0xEF"), 0);
  EXPECT_RUN(Run("--sim lock verify FF"), 1);
  const Result back = Run("--sim lock write FF");
  EXPECT_RUN(back, 2);
  EXPECT_THAT(back.err, HasSubstr("cannot be unprogrammed"));
}

struct ErrorCase {
  const char* name;
  std::string arguments;
  std::string environment;
  int status;
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class MkiiErrors : public Mkii, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(MkiiErrors, StopWithTheirStatusAndOneClearLine) {
  const ErrorCase& c = GetParam();
  std::ofstream(Path("damaged.hex")) << ":100000000C9446000C9450000C9450000C9450003A\n"
                                        ":100010000C9450000C94500zC9450000C94500020\n";
  std::ofstream(Path("beyond.hex")) << ":020000022000DC\n:0100000000FF\n:00000001FF\n";  // one byte at 128 KiB
  std::string arguments = c.arguments;
  if (const size_t at = arguments.find("DIR/"); at != std::string::npos) arguments.replace(at, 3, dir_.string());
  const Result result = Run(arguments, c.environment);
  EXPECT_RUN(result, c.status);
  EXPECT_THAT(result.err, AllOf(StartsWith("mkii: "), HasSubstr(c.message)));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_THAT(result.out, IsEmpty());
  // Whatever was refused, the chip still has its factory fuses and lock byte.
  EXPECT_RUN(Run("--sim -q fuses verify E1 99 FD"), 0);
  EXPECT_RUN(Run("--sim -q lock verify FF"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MkiiErrors,
    ::testing::Values(
        ErrorCase{"MissingFile", "--sim program /nonexistent/blink.hex", "", 2, "/nonexistent/blink.hex: no such file"},
        ErrorCase{"DamagedHexLine", "--sim program DIR/damaged.hex", "", 2,
                  "damaged.hex line 2: 'z' at column 25 is not a hexadecimal digit"},
        ErrorCase{"ImageBeyondFlash", "--sim program DIR/beyond.hex", "", 2,
                  "beyond.hex: data at 0x20000 lies beyond the 131072-byte flash of the ATmega128"},
        ErrorCase{"ReadIntoElf", "--sim read DIR/flash.elf", "", 2, "flash.elf: can only read into Intel HEX"},
        ErrorCase{"MismatchingSignature", "--sim --device ATmega128 info", "MKII_SIM_DEVICE=ATmega32", 1,
                  "the signature 1E 95 02 (ATmega32) does not match --device ATmega128 (1E 97 02)"},
        ErrorCase{"JtagOff", "--sim fuses write E1 D9 FD", "", 2,
                  "refusing to write the fuses low 0xE1, high 0xD9, extended 0xFD: JTAGEN would be unprogrammed"},
        ErrorCase{"ExternalClock", "--sim fuses write E0 99 FD", "", 2, "selects an external clock instead of"},
        ErrorCase{"LockMode3", "--sim lock write FC", "", 2, "refusing to write the lock byte 0xFC: lock mode 3"},
        ErrorCase{"BadValue", "--sim fuses write E1 99 XY", "", 2, "\"XY\" is not a byte in hex"},
        ErrorCase{"UnknownPart", "--sim --device ATmega999 info", "", 2, "unknown part \"ATmega999\""},
        ErrorCase{"NoCommand", "--sim", "", 2, "A subcommand is required"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Mkii, ForceWritesWhatTheGuardRefusesWithAWarning) {
  const Result forced = Run("--sim --force fuses write E1 D9 FD");
  EXPECT_RUN(forced, 0);
  EXPECT_THAT(forced.err, HasSubstr("mkii: warning: JTAGEN would be unprogrammed"));
  EXPECT_RUN(Run("--sim fuses verify E1 D9 FD"), 0);
}

TEST_F(Mkii, JsonIsOneObjectPerRunForSuccessAndFailure) {
  const Result program = Run("--sim --json program " + Example("blink.hex"));
  EXPECT_RUN(program, 0);
  std::ofstream(Path("program.json")) << program.out;
  EXPECT_EQ(Shell("python3 -m json.tool " + Quoted(Path("program.json")) + " >/dev/null"), 0) << program.out;
  EXPECT_THAT(program.out, AllOf(HasSubstr(R"("operation":"erase","ok":true)"),
                                 HasSubstr(R"("operation":"program","ok":true,"memory":"flash")"),
                                 HasSubstr(R"("operation":"verify","ok":true)"), HasSubstr(R"("exit_status":0)")));
  EXPECT_EQ(std::count(program.out.begin(), program.out.end(), '\n'), 1);

  const Result differs = Run("--sim --json verify " + Example("blink.hex"), "MKII_SIM_STATE=" + Quoted(Path("new")));
  EXPECT_RUN(differs, 1);
  std::ofstream(Path("differs.json")) << differs.out;
  EXPECT_EQ(Shell("python3 -m json.tool " + Quoted(Path("differs.json")) + " >/dev/null"), 0) << differs.out;
  EXPECT_THAT(differs.out, AllOf(HasSubstr(R"("mismatch":{"address":0,"expected":12,"found":255})"),
                                 HasSubstr(R"("ok":false,"exit_status":1)")));
}

TEST_F(Mkii, TheDefaultStateFileLivesUnderXdgStateHome) {
  const std::string environment = "-u MKII_SIM_STATE XDG_STATE_HOME=" + Quoted(Path("state"));
  EXPECT_RUN(Run("--sim -q program " + Example("blink.hex"), "env " + environment), 0);
  EXPECT_TRUE(std::filesystem::exists(Path("state/mkii/sim-atmega128.state")));
  EXPECT_RUN(Run("--sim -q verify " + Example("blink.hex"), "env " + environment), 0);
}

TEST_F(Mkii, SerialNumberPicksTheEmulator) {
  EXPECT_RUN(Run("--sim -q info", "MKII_USB_SERIAL=070000000001"), 0);
  const Result other = Run("--usb=0700000000ab info");  // no such emulator on this machine's USB
  EXPECT_RUN(other, 1);
  EXPECT_THAT(other.err, HasSubstr("mkii: no JTAGICE mkII with serial number 0700000000AB found"));
}

TEST_F(Mkii, TraceRecordsEveryTransfer) {
  EXPECT_RUN(Run("--sim -q --trace " + Path("trace.log") + " fuses read"), 0);
  std::ifstream trace(Path("trace.log"));
  int lines = 0;
  for (std::string line; std::getline(trace, line);) ++lines;
  // Sign-on, JTAG mode, daisy chain, voltage, JTAG ID, descriptor, programming mode, signature,
  // fuses, leave, sign-off: a write and a read each.
  EXPECT_EQ(lines, 2 * 11);
}

}  // namespace
