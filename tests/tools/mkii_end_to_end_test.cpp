// SPDX-License-Identifier: GPL-3.0-or-later
// The built mkii program, run as a user runs it, against the simulated emulator: each run
// is its own process, and the simulated chip keeps its memories in a state file between runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_profiles.h"
#include "link/emulator_device.h"
#include "link/usb_access.h"
#include "mkii/debug_agent.h"
#include "sim/emulator/bench.h"
#include "sim/emulator/simulated_usb.h"

namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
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

// The commands a trace file shows, by code: the byte after a written frame's 8-byte header.
std::map<int, int> TracedCommands(const std::filesystem::path& path) {
  std::map<int, int> commands;
  std::ifstream trace(path);
  for (std::string line; std::getline(trace, line);) {
    std::istringstream fields(line);
    std::string seconds, direction, status, count, bytes;
    fields >> seconds >> direction >> status >> count >> bytes;
    if (direction == ">" && bytes.size() >= 18) ++commands[std::stoi(bytes.substr(16, 2), nullptr, 16)];
  }
  return commands;
}

// The code of the last command a trace file shows.
int LastTracedCommand(const std::filesystem::path& path) {
  std::ifstream trace(path);
  int last = -1;
  for (std::string line; std::getline(trace, line);) {
    std::istringstream fields(line);
    std::string seconds, direction, status, count, bytes;
    fields >> seconds >> direction >> status >> count >> bytes;
    if (direction == ">" && bytes.size() >= 18) last = std::stoi(bytes.substr(16, 2), nullptr, 16);
  }
  return last;
}

constexpr int kSignOff = 0x00;
constexpr int kSignOn = 0x01;
constexpr int kWriteMemory = 0x04;
constexpr int kChipErase = 0x13;
constexpr int kLeaveProgrammingMode = 0x15;
constexpr int kIspPacket = 0x2F;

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
    const std::string command =
        CommandLine(arguments, environment) + " >" + Quoted(Path("out")) + " 2>" + Quoted(Path("err")) + " </dev/null";
    Result result;
    result.status = Shell(command);
    result.out = ReadAll(Path("out"));
    result.err = ReadAll(Path("err"));
    return result;
  }

 public:
  std::string CommandLine(const std::string& arguments, const std::string& environment = "") const {
    return "env -u MKII_USB -u MKII_USB_SERIAL -u MKII_TRACE -u MKII_SIM_DEVICE -u MKII_SIM_TIMING MKII_SIM_STATE=" +
           Quoted(Path("chip.state")) + " " + environment + " " + Quoted(MKII_BINARY) + " " + arguments;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string TestImage(const std::string& name) { return std::string(MKII_TEST_IMAGES) + "/" + name; }

 protected:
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

// The ATmega164A answers the ATmega164P's JTAG ID: detection takes the signature to decide, and
// says so; a part whose JTAG ID is its own gets no such line.
TEST_F(Mkii, DetectionOfASharedJtagIdTakesTheSignature) {
  const Result a = Run("--sim info", "MKII_SIM_DEVICE=ATmega164A");
  EXPECT_RUN(a, 0);
  EXPECT_THAT(a.out, HasSubstr("Part        ATmega164A (detected)"));
  EXPECT_THAT(a.out, HasSubstr("Detection   the JTAG ID 0x0940A03F is shared with the ATmega164P and the "
                               "ATmega164PA: the signature 1E 94 0F names the ATmega164A"));
  const Result p = Run("--sim info", "MKII_SIM_DEVICE=ATmega164P");
  EXPECT_THAT(p.out, HasSubstr("Part        ATmega164P (detected)"));
  EXPECT_THAT(p.out, HasSubstr("is shared with the ATmega164A: the signature 1E 94 0A names the ATmega164P"));
  EXPECT_THAT(Run("--sim info").out, Not(HasSubstr("Detection")));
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
  const Result extended = Run("--sim fuses verify 0xE1 0x99 0xFC");  // the last byte is compared too
  EXPECT_RUN(extended, 1);
  EXPECT_THAT(extended.err, HasSubstr("fuses differ: the extended fuse is 0xFD, expected 0xFC"));
  EXPECT_RUN(Run("--sim fuses write 0xE4 0x19 0xfd"), 0);  // RC at 8 MHz, on-chip debugging on
  EXPECT_RUN(Run("--sim fuses verify 228 25 0b11111101"), 0);
  const Result differs = Run("--sim fuses verify 0xE1 0x99 0xFD");
  EXPECT_RUN(differs, 1);
  EXPECT_THAT(differs.err, HasSubstr("fuses differ: the low fuse is 0xE4, expected 0xE1"));

  EXPECT_THAT(Run("--sim lock read").out, HasSubstr("Mode 1: No memory lock features enabled"));
  EXPECT_RUN(Run("--sim lock write 0xEF"), 0);  // SPM prohibited in the boot section
  EXPECT_RUN(Run("--sim lock verify 0xEF"), 0);
  EXPECT_RUN(Run("--sim lock verify 255"), 1);
  const Result back = Run("--sim lock write 0xFF");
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
  EXPECT_RUN(Run("--sim -q fuses verify 0xE1 0x99 0xFD"), 0);
  EXPECT_RUN(Run("--sim -q lock verify 0xFF"), 0);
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
        ErrorCase{"JtagOff", "--sim fuses write 0xE1 0xD9 0xFD", "", 2,
                  "refusing to write the fuses low 0xE1, high 0xD9, extended 0xFD: JTAGEN would be unprogrammed"},
        ErrorCase{"ExternalClock", "--sim fuses write 0xE0 0x99 0xFD", "", 2, "selects an external clock instead of"},
        ErrorCase{"BadValue", "--sim fuses write 0xE1 0x99 XY", "", 2, "\"XY\" is not a byte value"},
        ErrorCase{"UnknownPart", "--sim --device ATmega999 info", "", 2, "unknown part \"ATmega999\""},
        ErrorCase{"NoCommand", "--sim", "", 2,
                  "no command given: say what to do, one of list, parts, info, erase, reset, program, verify, read, "
                  "write, fuses, lock, factory-reset, power-cycle, doctor, gdbserver, run"},
        ErrorCase{"OnlyVerbose", "-v", "", 2, "no command given"},
        ErrorCase{"UnknownCommand", "--sim lits", "", 2,
                  "not a command: lits; did you mean list? (commands: list, parts"},
        ErrorCase{"SwappedLetters", "--sim prgoram DIR/x.hex", "", 2, "not a command: prgoram; did you mean program?"},
        ErrorCase{"CommandWithoutS", "--sim fuse read", "", 2, "not a command: fuse; did you mean fuses?"},
        ErrorCase{"MistypedAction", "--sim -B 250 fuses wrte 0xE1 0x99 0xFD", "", 2,
                  "not an action of fuses: wrte; did you mean write? (its actions: read, write, verify, set, decode)"},
        ErrorCase{"NothingLikeACommand", "--sim --device m128 xyzzy", "", 2, "not a command: xyzzy (commands:"},
        ErrorCase{"ExtraWordsInOrder", "--sim info one two", "", 2, "not understood: one two"},
        ErrorCase{"OptionAfterCommand", "--sim info --bogus", "", 2, "unknown option --bogus"},
        ErrorCase{"ValuesMissing", "--sim fuses write", "", 2,
                  "fuses write: give the values, --file FILE, or --low, --high or --extended BYTE"},
        ErrorCase{"HexWithoutPrefix", "--sim lock write EF", "", 2, "\"EF\" is not a byte value (0 to 255 as 0xE4"},
        ErrorCase{"JtagClockTooSlow", "--sim -B 5 info", "", 2, "--jtag-clock 5: a clock in kHz from 21 to 6400"},
        ErrorCase{"JtagClockTooFast", "--sim -B 100000 info", "", 2, "--jtag-clock 100000: a clock in kHz from 21"},
        ErrorCase{"JtagClockEmpty", "--sim -B '' info", "", 2, "--jtag-clock: an empty value"},
        ErrorCase{"IspClockEmpty", "--sim --isp --isp-clock '' info", "", 2, "--isp-clock: an empty value"},
        ErrorCase{"TraceUnwritable", "--sim --trace DIR/missing/trace info", "", 2,
                  "/missing/trace: cannot be written"},
        ErrorCase{"AnInterfaceThePartLacks", "--sim --device ATmega406 --isp info", "", 2,
                  "the ATmega406 has no ISP (serial programming) interface: --isp does not apply"},
        ErrorCase{"SlashOutOfPlace", "--sim fuses set SUT/CKSEL=1/00001", "", 2,
                  "SUT/CKSEL=1/00001: the '/' stands where fuses read shows it, after the first 2 bits"},
        ErrorCase{"NoEmulator", "--usb info", "", 1,
                  "no JTAGICE mkII found (is it plugged in, and may this user open it? "},
        ErrorCase{"ForceIsNotTheGuardOverride", "--sim --force fuses write 0xE1 0xD9 0xFD", "", 2,
                  "JTAGEN would be unprogrammed: the JTAG interface this emulator works through would be switched off "
                  "(pass --allow-lockout to write it anyway)"},
        ErrorCase{"OneFuseByteThroughTheGuard", "--sim fuses write --high 0xD9", "", 2,
                  "refusing to write the fuses low 0xE1, high 0xD9, extended 0xFD: JTAGEN would be unprogrammed"},
        ErrorCase{"OneFieldThroughTheGuard", "--sim fuses set ocden=0 JTAGEN=1", "", 2,
                  "refusing to write the fuses low 0xE1, high 0x59, extended 0xFD: JTAGEN would be unprogrammed"},
        ErrorCase{"ClockFieldThroughTheGuard", "--sim fuses set CKSEL=0000", "", 2,
                  "selects an external clock instead of"},
        ErrorCase{"ReservedField", "--sim --device ATmega328P fuses set BODLEVEL=000", "", 2,
                  "BODLEVEL 000 is reserved: the part's documents do not name that value"},
        ErrorCase{"AClockIspCannotFollow", "--sim --device ATmega328P fuses set CKSEL=0011 CKDIV8=1", "", 2,
                  "the low fuse 0xE3 runs the part at 128 kHz, too slow for the ISP clock of 243 kHz this run uses "
                  "(ISP needs at most a quarter of the part's clock): write it with --isp-clock 31"},
        ErrorCase{"UnknownField", "--sim fuses set JTAGEM=0", "", 2,
                  "the ATmega128 has no fuse field JTAGEM (its fields: M103C, WDTON, OCDEN, JTAGEN"},
        ErrorCase{"FieldBitsOfTheWrongWidth", "--sim fuses set BOOTSZ=1", "", 2, "BOOTSZ=1: BOOTSZ is 2 bits wide"},
        ErrorCase{"FieldValueBeyondItsBits", "--sim fuses set BOOTSZ=0x4", "", 2, "BOOTSZ=0x4: BOOTSZ is 2 bits wide"},
        ErrorCase{"ExtendedFuseThePartLacks", "--sim fuses write --extended 0xFF", "MKII_SIM_DEVICE=ATmega16", 2,
                  "the ATmega16 has no extended fuse"},
        ErrorCase{"FieldWithoutValue", "--sim fuses set JTAGEN", "", 2, "JTAGEN: a fuse field is set as NAME=BITS"},

        ErrorCase{"DangerousFuseSection", "--sim program " + std::string(MKII_TEST_IMAGES) + "/dangerous_fuses.elf", "",
                  2, "refusing to write the fuses low 0xE4, high 0xD9, extended 0xFD: JTAGEN would be unprogrammed"},
        ErrorCase{"FuseSectionFromHex", "--sim program --fuses DIR/damaged.hex", "", 2,
                  "only an ELF file holds fuses and a lock byte (.fuse and .lock sections)"}),
    [](const auto& test) { return std::string(test.param.name); });

// The guard's refusal (MkiiErrors.JtagOff) is what keeps the chip: allowed, the write locks
// the simulated chip out until it is reset to its factory state.
TEST_F(Mkii, AllowLockoutWritesWhatTheGuardRefusesAndLocksTheChipOut) {
  const Result forced = Run("--sim --allow-lockout fuses write 0xE1 0xD9 0xFD");
  EXPECT_RUN(forced, 0);
  EXPECT_THAT(forced.err, HasSubstr("mkii: warning: JTAGEN would be unprogrammed"));
  const Result locked = Run("--sim fuses read");
  EXPECT_RUN(locked, 1);
  EXPECT_THAT(locked.err, StartsWith("mkii: "));
  EXPECT_EQ(std::count(locked.err.begin(), locked.err.end(), '\n'), 1) << locked.err;

  const Result reset = Run("--sim factory-reset");
  EXPECT_RUN(reset, 0);
  EXPECT_THAT(reset.out, HasSubstr("Reset the simulated ATmega128 to its factory state: OK"));
  EXPECT_RUN(Run("--sim -q fuses verify 0xE1 0x99 0xFD"), 0);
  EXPECT_RUN(Run("factory-reset", "MKII_USB=libusb"), 2);
}

// A clock source the board lacks locks the chip out too; a board with it keeps it reachable.
TEST_F(Mkii, AClockTheBoardLacksLocksTheChipOut) {
  EXPECT_RUN(Run("--sim -q --allow-lockout fuses write 0xEF 0x99 0xFD", "MKII_SIM_BOARD=crystal"), 0);
  EXPECT_RUN(Run("--sim -q fuses verify 0xEF 0x99 0xFD"), 0) << "the state file keeps the board's crystal";
  EXPECT_RUN(Run("--sim -q fuses verify 0xEF 0x99 0xFD", "MKII_SIM_BOARD=internal"), 1);
  EXPECT_RUN(Run("--sim -q fuses verify 0xEF 0x99 0xFD"), 1) << "the board without a crystal is kept too";
  EXPECT_RUN(Run("--sim -q factory-reset"), 0);
  EXPECT_RUN(Run("--sim -q fuses verify 0xE1 0x99 0xFD"), 0);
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

TEST_F(Mkii, AStatePathThatCannotBeUsedIsOneLineAndExitOne) {
  std::filesystem::create_directory(Path("folder"));
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {{Path("folder"), "is a directory"},
                        {"/dev/zero", "is not a regular file"},
                        {Path("missing/chip.state"), "cannot be written: its folder"}};
  for (const Case& c : cases) {
    const Result result = Run("--sim info", "MKII_SIM_STATE=" + Quoted(c.path));
    EXPECT_RUN(result, 1);
    EXPECT_THAT(result.err, AllOf(StartsWith("mkii: the simulated chip's state file " + c.path), HasSubstr(c.message)));
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
  EXPECT_TRUE(std::filesystem::is_directory(Path("folder")));
}

// Two processes on one state file: the second waits for the first, and neither loses the
// other's update; one that holds the chip too long makes the other give up.
TEST_F(Mkii, TwoProcessesShareTheStateFileOneAfterTheOther) {
  std::ofstream(Path("eeprom.bin"), std::ios::binary) << std::string(16, '\x5A');
  const std::string quiet = " >/dev/null 2>&1";
  const std::string mkii = "env -u MKII_USB MKII_SIM_STATE=" + Quoted(Path("chip.state")) + " " + Quoted(MKII_BINARY);
  const std::string both = "(" + mkii + " --sim -q program --no-erase " + Example("blink.hex") + quiet + " & " + mkii +
                           " --sim -q program --eeprom " + Quoted(Path("eeprom.bin")) + quiet +
                           "; s=$?; wait $! && exit $s)";
  ASSERT_EQ(Shell(both), 0);
  EXPECT_RUN(Run("--sim -q verify " + Example("blink.hex")), 0);
  EXPECT_RUN(Run("--sim -q verify --eeprom " + Quoted(Path("eeprom.bin"))), 0);
  EXPECT_FALSE(std::filesystem::exists(Path("chip.state.lock"))) << "the last one out removes the lock file";

  // The lock holder here is a shell of its own, holding the lock file for 4 s.
  const std::string holder = "flock " + Quoted(Path("chip.state.lock")) + " sleep 4 &";
  const Result busy = Run("--sim info", "sh -c " + Quoted(holder + " sleep 0.3; exec env \"$@\"") + " sh");
  EXPECT_RUN(busy, 1);
  EXPECT_THAT(busy.err, HasSubstr("the simulated chip is in use by another process"));
  EXPECT_EQ(std::count(busy.err.begin(), busy.err.end(), '\n'), 1) << busy.err;
}

// The erase was carried out, only its reply lost: over JTAG and over ISP, the message must not
// say it failed outright, and the state file keeps the erase.
TEST_F(Mkii, ALostEraseReplySaysTheChipMayHaveBeenErased) {
  for (const auto& [device, fault] : {std::pair{"ATmega128", "drop:13"}, std::pair{"ATmega328P", "drop:2F@5"}}) {
    SCOPED_TRACE(device);
    std::filesystem::remove(Path("chip.state"));
    const std::string part = std::string("--sim --device ") + device;
    ASSERT_EQ(
        Shell(std::string(MKII_SREC_CAT) + " -generate 0 0x100 -constant 0x12 -o " + Quoted(Path("x.hex")) + " -intel"),
        0);
    EXPECT_RUN(Run(part + " -q program " + Path("x.hex")), 0);
    const Result erase = Run(part + " erase", std::string("MKII_SIM_FAULTS=") + fault);
    EXPECT_RUN(erase, 1);
    EXPECT_THAT(erase.err, HasSubstr("erasing the chip failed with status 258 (a USB transfer failed); the chip may "
                                     "have been erased"));
    EXPECT_THAT(Run(part + " verify " + Path("x.hex")).err, HasSubstr("the file has 0x12, the target 0xFF"));
  }
}

// A fuse cell wears with each write: only the bytes that change are written.
TEST_F(Mkii, FuseWritesWriteOnlyTheBytesThatChange) {
  const std::string traced = "--sim -q --trace " + Quoted(Path("trace")) + " ";
  EXPECT_RUN(Run(traced + "fuses write 0xE1 0x99 0xFD"), 0);
  EXPECT_EQ(TracedCommands(Path("trace"))[kWriteMemory], 0);
  std::filesystem::remove(Path("trace"));
  EXPECT_RUN(Run(traced + "fuses set BOOTSZ=0B01 CKSEL=0X1"), 0);  // numbers as everywhere else
  EXPECT_EQ(TracedCommands(Path("trace"))[kWriteMemory], 1);
  EXPECT_RUN(Run("--sim -q fuses verify 0xE1 0x9B 0xFD"), 0);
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
  for (std::string line; std::getline(trace, line);) lines += !line.starts_with("# ");
  // Sign-on, JTAG mode, JTAG clock, daisy chain, voltage, JTAG ID, descriptor, programming mode,
  // signature, fuses, leave, sign-off: a write and a read each (the notes aside).
  EXPECT_EQ(lines, 2 * 12);
}

TEST_F(Mkii, AnElfProgramsAllFourMemoriesInOneSession) {
  if (!std::filesystem::exists(TestImage("all_memories.elf"))) GTEST_SKIP() << "no avr-gcc";
  const std::string image = TestImage("all_memories.elf");
  const Result program = Run("--sim --trace " + Quoted(Path("trace")) + " program " + image);
  EXPECT_RUN(program, 0);
  const std::string& out = program.out;
  const size_t flash = out.find("of flash from");
  const size_t eeprom = out.find("of EEPROM from");
  const size_t fuses = out.find("Wrote the fuses low 0xE4, high 0x19, extended 0xFD: OK");
  const size_t lock = out.find("Wrote the lock byte 0xEF: OK");
  ASSERT_NE(lock, std::string::npos) << out;
  EXPECT_TRUE(out.find("Erased") < fuses && fuses < flash && flash < eeprom && eeprom < lock) << out;
  EXPECT_THAT(out, AllOf(HasSubstr("bytes of flash against"), HasSubstr("bytes of EEPROM against")));
  EXPECT_THAT(out, Not(HasSubstr("Note:")));  // the EEPROM is programmed
  const std::map<int, int> commands = TracedCommands(Path("trace"));
  EXPECT_EQ(commands.at(kSignOn), 1);
  EXPECT_EQ(commands.at(kSignOff), 1);
  EXPECT_EQ(commands.at(kChipErase), 1);

  EXPECT_RUN(Run("--sim verify " + image), 0);
  // The flash as the toolchain lays it out: the code and, at its load address behind it, .data.
  ASSERT_EQ(Shell(std::string(MKII_AVR_OBJCOPY) + " -O ihex -j .text -j .data " + image + " " + Path("flash.hex")), 0);
  EXPECT_RUN(Run("--sim verify " + Path("flash.hex")), 0);
  EXPECT_RUN(Run("--sim verify --eeprom " + image), 0);
  EXPECT_RUN(Run("--sim fuses verify --file " + image), 0);
  EXPECT_RUN(Run("--sim lock verify --file " + image), 0);
  EXPECT_RUN(Run("--sim fuses verify 228 0x19 0b11111101"), 0);
}

// Over ISP the same run programs the same chip: JTAG then finds every memory as written.
TEST_F(Mkii, IspProgramsAllFourMemoriesThatJtagThenVerifies) {
  if (!std::filesystem::exists(TestImage("all_memories.elf"))) GTEST_SKIP() << "no avr-gcc";
  const std::string image = TestImage("all_memories.elf");
  const Result program = Run("--sim --isp --trace " + Quoted(Path("trace")) + " program " + image);
  EXPECT_RUN(program, 0);
  EXPECT_THAT(program.out, AllOf(HasSubstr("bytes of flash against"), HasSubstr("bytes of EEPROM against"),
                                 HasSubstr("Wrote the fuses low 0xE4, high 0x19, extended 0xFD: OK"),
                                 HasSubstr("Wrote the lock byte 0xEF: OK")));
  const std::map<int, int> commands = TracedCommands(Path("trace"));
  EXPECT_GT(commands.at(kIspPacket), 0);
  EXPECT_EQ(commands.count(kWriteMemory), 0u);
  EXPECT_EQ(commands.count(kChipErase), 0u);  // the erase travels in an ISP packet

  EXPECT_RUN(Run("--sim verify " + image), 0);
  EXPECT_RUN(Run("--sim verify --eeprom " + image), 0);
  EXPECT_RUN(Run("--sim fuses verify --file " + image), 0);
  EXPECT_RUN(Run("--sim --isp lock verify --file " + image), 0);
  // The fuses now run the part on its 8 MHz RC oscillator: SCK goes to 1783 kHz once they are
  // read, unless the user set it.
  const Result info = Run("--sim --isp info");
  EXPECT_RUN(info, 0);
  EXPECT_THAT(info.out, AllOf(HasSubstr("Interface   ISP, SCK 1783 kHz"), Not(HasSubstr("JTAG ID"))));
  EXPECT_THAT(Run("--sim --isp --isp-clock 250 info").out, HasSubstr("Interface   ISP, SCK 243 kHz"));
  const Result noUnit = Run("--sim --isp --target-clock 16 info");
  EXPECT_RUN(noUnit, 2);
  EXPECT_THAT(noUnit.err, HasSubstr("--target-clock 16: a frequency with its unit"));
}

// Over ISP a verify compares what it reads: another image differs; a program without an
// erase that would need bits raised fails at its first page, whose value poll (the
// ATmega128's way to wait) never reads the data back; a fuse bit ISP cannot change is found.
TEST_F(Mkii, IspVerifyFindsWhatTheChipDoesNotHold) {
  EXPECT_RUN(Run("--sim --isp -q program " + Example("blink.hex")), 0);
  const Result other = Run("--sim --isp verify " + Example("boot_count.hex"));
  EXPECT_RUN(other, 1);
  EXPECT_THAT(other.err, HasSubstr("verify failed: flash differs at"));
  const Result over = Run("--sim --isp program --no-erase " + Example("boot_count.hex"));
  EXPECT_RUN(over, 1);
  EXPECT_THAT(over.err, HasSubstr("programming flash page 0 (0x00000) failed with status 9"));
  EXPECT_THAT(over.err, HasSubstr("page 0 may have been written; mkii verify with the file shows what the chip holds"));
  EXPECT_THAT(over.out, Not(HasSubstr("Verified")));
  const Result spien = Run("--sim --isp --allow-lockout fuses write 0xE1 0xB9 0xFD");
  EXPECT_RUN(spien, 1);
  EXPECT_THAT(spien.err, HasSubstr("the fuses did not take the new values: the high fuse is 0x99, expected 0xB9"));
}

TEST_F(Mkii, IspRefusesWhatCutsItOffAndSaysWhyItCannotReachThePart) {
  const Result crystal = Run("--sim --isp fuses write 0xEF 0x99 0xFD");
  EXPECT_RUN(crystal, 2);
  EXPECT_THAT(crystal.err, HasSubstr("ISP cannot reach it"));
  const Result fast = Run("--sim --isp --isp-clock 2000 info");
  EXPECT_RUN(fast, 1);
  EXPECT_THAT(fast.err, HasSubstr("did not answer ISP programming enable at 1783 kHz"));
  EXPECT_RUN(Run("--sim --isp --isp-clock 0x10 info"), 2);         // below the slowest step
  EXPECT_RUN(Run("--sim --isp -B 1000 info"), 2);                  // the JTAG clock does not apply
  EXPECT_RUN(Run("--sim --device m128 --isp-clock 100 info"), 2);  // nor the ISP clock to JTAG

  // RSTDISBL, forced: the reset pin is an I/O pin, so ISP ends; JTAG does not need it.
  const std::string part = "MKII_SIM_DEVICE=ATmega325";
  const Result forced = Run("--sim --isp --allow-lockout fuses write 0x62 0x99 0xFE", part);
  EXPECT_RUN(forced, 0);
  EXPECT_THAT(forced.err, HasSubstr("RSTDISBL would be programmed"));
  EXPECT_RUN(Run("--sim --isp info", part), 1);
  EXPECT_RUN(Run("--sim -q fuses verify 0x62 0x99 0xFE", part), 0);
}

// verify checks every memory program wrote from the ELF file, so a changed fuse is found.
TEST_F(Mkii, VerifyOfAnElfFindsAChangedFuse) {
  if (!std::filesystem::exists(TestImage("all_memories.elf"))) GTEST_SKIP() << "no avr-gcc";
  const std::string image = TestImage("all_memories.elf");
  EXPECT_RUN(Run("--sim -q program " + image), 0);
  const Result all = Run("--sim verify " + image);
  EXPECT_RUN(all, 0);
  EXPECT_THAT(all.out, AllOf(HasSubstr("bytes of flash against"), HasSubstr("bytes of EEPROM against"),
                             HasSubstr("Verified the fuses low 0xE4, high 0x19, extended 0xFD: OK"),
                             HasSubstr("Verified the lock byte 0xEF: OK")));
  EXPECT_RUN(Run("--sim -q fuses write --high 0x99"), 0);
  const Result changed = Run("--sim verify " + image);
  EXPECT_RUN(changed, 1);
  EXPECT_THAT(changed.err, HasSubstr("fuses differ: the high fuse is 0x99, expected 0x19"));
}

TEST_F(Mkii, OneFuseByteOrFieldKeepsTheOthers) {
  EXPECT_RUN(Run("--sim -q fuses write --high 0x19"), 0);
  EXPECT_RUN(Run("--sim -q fuses verify 0xE1 0x19 0xFD"), 0);
  const Result fields = Run("--sim fuses set OCDEN=1 BOOTSZ=01 SUT/CKSEL=10/0100");
  EXPECT_RUN(fields, 0);
  EXPECT_THAT(fields.out, AllOf(HasSubstr("Wrote the fuses low 0xE4, high 0x9B, extended 0xFD: OK"),
                                HasSubstr("calibrated internal RC oscillator 8 MHz")));
  EXPECT_RUN(Run("--sim -q fuses set CKSEL=0x1"), 0);
  EXPECT_RUN(Run("--sim -q fuses verify 0xE1 0x9B 0xFD"), 0);
}

// Lock mode 3 stops page writes without a word; the run says so before it writes any.
TEST_F(Mkii, ProgrammingALockedChipWithoutAnEraseIsRefusedUpFront) {
  EXPECT_RUN(Run("--sim -q program " + Example("blink.hex")), 0);
  EXPECT_RUN(Run("--sim -q --allow-lockout lock write 0xFC"), 0);
  const Result locked = Run("--sim --trace " + Quoted(Path("trace")) + " program --no-erase " + Example("blink.hex"));
  EXPECT_RUN(locked, 1);
  EXPECT_THAT(locked.err, HasSubstr("cannot program: the lock byte of the ATmega128 is 0xFC (lock mode 3), which "
                                    "stops flash and EEPROM programming until a chip erase"));
  EXPECT_EQ(TracedCommands(Path("trace"))[kWriteMemory], 0);
  EXPECT_RUN(Run("--sim -q program " + Example("blink.hex")), 0);  // the erase lifts the lock

  // Lock mode 2 stops fuse programming: refused before anything is written, naming the lock.
  EXPECT_RUN(Run("--sim -q --allow-lockout lock write 0xFE"), 0);
  const Result fuses = Run("--sim --trace " + Quoted(Path("fuse-trace")) + " fuses write 0xE4 0x99 0xFD");
  EXPECT_RUN(fuses, 1);
  EXPECT_THAT(fuses.err, HasSubstr("the lock byte 0xFE stops fuse programming until a chip erase (mkii erase)"));
  EXPECT_EQ(TracedCommands(Path("fuse-trace"))[kWriteMemory], 0);
}

TEST_F(Mkii, ResetStartsTheTargetAndSignsOff) {
  const Result reset = Run("--sim --trace " + Quoted(Path("trace")) + " reset");
  EXPECT_RUN(reset, 0);
  EXPECT_THAT(reset.out, StartsWith("Reset the simulated ATmega128 and started it: OK; it stops as this process ends"));
  constexpr int kReset = 0x0B;
  constexpr int kGo = 0x08;
  const std::map<int, int> commands = TracedCommands(Path("trace"));
  EXPECT_EQ(commands.count(kReset) + commands.count(kGo), 2u);
  EXPECT_EQ(LastTracedCommand(Path("trace")), kSignOff);
}

// A section table that a loader does not need, damaged: every memory still comes from the
// program headers, the EEPROM, fuses and lock byte with the flash.
TEST_F(Mkii, AnElfWithADamagedSectionTableProgramsEveryMemory) {
  if (!std::filesystem::exists(TestImage("all_memories.elf"))) GTEST_SKIP() << "no avr-gcc";
  struct Damage {
    const char* what;
    size_t offset;  // in the 32-bit ELF header
    std::string bytes;
  };
  for (const Damage& damage : {Damage{"e_shoff beyond the file", 0x20, std::string("\xF0\xFF\xFF\x0F", 4)},
                               Damage{"e_shnum 0", 0x30, std::string("\0\0", 2)},
                               Damage{"a bad e_shstrndx", 0x32, std::string("\xF0\x00", 2)}}) {
    SCOPED_TRACE(damage.what);
    std::string elf = ReadAll(TestImage("all_memories.elf"));
    elf.replace(damage.offset, damage.bytes.size(), damage.bytes);
    std::ofstream(Path("damaged.elf"), std::ios::binary) << elf;
    const Result program = Run("--sim program " + Path("damaged.elf"));
    EXPECT_RUN(program, 0);
    EXPECT_THAT(program.out, AllOf(HasSubstr("of EEPROM from"), HasSubstr("Wrote the fuses low 0xE4, high 0x19"),
                                   HasSubstr("Wrote the lock byte 0xEF: OK"), Not(HasSubstr("Note:"))));
    EXPECT_RUN(Run("--sim -q verify --eeprom " + TestImage("all_memories.elf")), 0);
  }
}

// A state file that cannot be used is never overwritten behind the user's back, and every
// run says how to start afresh.
TEST_F(Mkii, AnUnusableStateFileNamesTheWayOut) {
  ASSERT_EQ(Run("--sim -q program " + Example("blink.hex")).status, 0);
  const std::string good = ReadAll(Path("chip.state"));
  for (const std::string& state : {std::string(), good.substr(0, good.size() / 2)}) {
    std::ofstream(Path("chip.state"), std::ios::binary) << state;
    const Result run = Run("--sim -q program " + Example("blink.hex"));
    EXPECT_THAT(run.err, HasSubstr("is left as it was found (mkii --sim factory-reset replaces it"));
    EXPECT_EQ(ReadAll(Path("chip.state")), state);
  }
  std::ofstream(Path("chip.state"), std::ios::binary) << good;
  const Result otherPart = Run("--sim -q erase", "MKII_SIM_DEVICE=ATmega2560");
  EXPECT_THAT(otherPart.err, HasSubstr("mkii --sim factory-reset"));
  EXPECT_EQ(ReadAll(Path("chip.state")), good);
}

// What info and fuses read show of a damaged file is a factory-fresh chip's: a script can
// tell by the exit status or the JSON, and factory-reset makes it good again.
TEST_F(Mkii, ReadingADamagedStateFileIsNoSuccess) {
  std::ofstream(Path("chip.state"), std::ios::binary) << "garbage";
  const Result info = Run("--sim info");
  EXPECT_RUN(info, 1);
  EXPECT_THAT(info.out, HasSubstr("Fuses       low 0xE1, high 0x99, extended 0xFD"));
  EXPECT_THAT(info.err, HasSubstr("mkii: the simulated chip started factory-fresh because its state file " +
                                  Path("chip.state") + " is damaged (not a simulator state file)"));
  const Result json = Run("--sim --json fuses read");
  EXPECT_RUN(json, 1);
  EXPECT_THAT(json.out, AllOf(HasSubstr("\"ok\":false"), HasSubstr("started factory-fresh")));
  EXPECT_RUN(Run("--sim -q factory-reset"), 0);
  EXPECT_RUN(Run("--sim -q fuses read"), 0);
}

// Fuse values of the wrong count from a file: the message names the file and its section.
TEST_F(Mkii, AFuseSectionOfTheWrongLengthIsNamed) {
  if (!std::filesystem::exists(TestImage("all_memories.elf"))) GTEST_SKIP() << "no avr-gcc";
  std::ofstream(Path("two.bin"), std::ios::binary) << "\xE1\x99";
  ASSERT_EQ(Shell(std::string(MKII_AVR_OBJCOPY) + " --update-section .fuse=" + Path("two.bin") + " " +
                  TestImage("all_memories.elf") + " " + Path("short.elf")),
            0);
  const std::string expected =
      "the ATmega128 has 3 fuse bytes (LOW HIGH EXT), but " + Path("short.elf") + "'s .fuse section holds 2";
  for (const std::string& command : {"program " + Path("short.elf"), "fuses verify --file " + Path("short.elf")}) {
    const Result result = Run("--sim " + command);
    EXPECT_RUN(result, 2);
    EXPECT_THAT(result.err, HasSubstr(expected));
  }
}

TEST_F(Mkii, ChosenMemoriesAndTwoFilesTogether) {
  const Result flashOnly = Run("--sim program --flash-only " + Example("blink.elf"));
  EXPECT_RUN(flashOnly, 0);
  EXPECT_THAT(flashOnly.out, AllOf(HasSubstr("Note: the chip erase also erases the EEPROM (EESAVE is unprogrammed)"),
                                   Not(HasSubstr("EEPROM from"))));
  const Result both = Run("--sim program " + Example("blink.hex") + " " + Example("blink.eep"));
  EXPECT_RUN(both, 0);
  EXPECT_THAT(both.out, AllOf(HasSubstr("of flash from"), HasSubstr("of EEPROM from"), Not(HasSubstr("Note:"))));
  EXPECT_RUN(Run("--sim verify --eeprom " + Example("blink.eep")), 0);
}

// The ATmega406 keeps EESAVE in bit 6 of its low fuse: the erase and the note find it there.
TEST_F(Mkii, EesaveDecidesTheErasedEepromWhereverThePartKeepsIt) {
  const std::string m406 = "MKII_SIM_DEVICE=ATmega406";
  const std::string flash = Example("blink.hex");
  const std::string eeprom = Example("blink.eep");
  EXPECT_RUN(Run("--sim -q program " + flash + " " + eeprom, m406), 0);
  EXPECT_THAT(Run("--sim fuses read", m406).out, ContainsRegex("EESAVE +1 +EEPROM erased by chip erase"));
  const Result erased = Run("--sim program --flash-only " + flash, m406);
  EXPECT_RUN(erased, 0);
  EXPECT_THAT(erased.out, HasSubstr("Note: the chip erase also erases the EEPROM (EESAVE is unprogrammed)"));
  EXPECT_THAT(Run("--sim verify --eeprom " + eeprom, m406).err, HasSubstr("the target 0xFF"));

  EXPECT_RUN(Run("--sim -q fuses write 0x8D 0xFE", m406), 0);  // EESAVE programmed
  EXPECT_RUN(Run("--sim -q program " + flash + " " + eeprom, m406), 0);
  const Result kept = Run("--sim program --flash-only " + flash, m406);
  EXPECT_RUN(kept, 0);
  EXPECT_THAT(kept.out, Not(HasSubstr("Note:")));
  EXPECT_RUN(Run("--sim -q verify --eeprom " + eeprom, m406), 0);
}

TEST_F(Mkii, FusesAndLockIntoFilesAndBack) {
  EXPECT_RUN(Run("--sim -q fuses read " + Path("fuses.bin")), 0);
  EXPECT_EQ(ReadAll(Path("fuses.bin")), "\xE1\x99\xFD");
  EXPECT_RUN(Run("--sim -q lock read " + Path("lock.hex")), 0);
  EXPECT_THAT(ReadAll(Path("lock.hex")), StartsWith(":01000000FF00"));
  std::ofstream(Path("new.bin"), std::ios::binary) << "\xE4\x19\xFD";
  EXPECT_RUN(Run("--sim -q fuses write --file " + Path("new.bin")), 0);
  EXPECT_RUN(Run("--sim -q fuses verify 0xE4 0x19 0xFD"), 0);
}

TEST_F(Mkii, ReadToStandardOutputPipesIntoSrecCmp) {
  EXPECT_RUN(Run("--sim -q program " + Example("blink.elf")), 0);
  const std::string image = Quoted(Example("blink.hex"));
  EXPECT_EQ(Shell(CommandLine("--sim read -") + " 2>/dev/null | " + MKII_SREC_CMP + " " + image +
                  " -intel - -intel -crop -over " + image + " -intel"),
            0);
  const Result binary = Run("--sim read --eeprom --format bin -");
  EXPECT_RUN(binary, 0);
  EXPECT_EQ(binary.out.size(), 4096u);
  EXPECT_EQ(binary.out.substr(0, 16), std::string("Hello from mkii\0", 16));
  EXPECT_THAT(binary.err, HasSubstr("Read 4096 bytes of EEPROM to standard output: OK"));
}

TEST_F(Mkii, ListShowsTheSimulatedEmulator) {
  const Result list = Run("--sim list");
  EXPECT_RUN(list, 0);
  EXPECT_EQ(list.out, "070000000001  JTAGICE mkII (simulated), firmware master 7.39, slave 7.39\n");
}

// This machine has no emulator on its USB: nothing attached is an answer, not a failure.
TEST_F(Mkii, AnEmptyListSaysSoAndSucceeds) {
  const Result list = Run("--usb list");
  EXPECT_RUN(list, 0);
  EXPECT_THAT(list.out, AllOf(StartsWith("No JTAGICE mkII found ("), HasSubstr("--sim uses the simulated emulator")));
  const Result json = Run("--usb --json list");
  EXPECT_RUN(json, 0);
  EXPECT_THAT(json.out, HasSubstr(R"("emulators":[])"));
}

TEST_F(Mkii, VerboseShowsTheStepsAndTheTraceSummary) {
  const Result verbose = Run("--sim -vv -B 2000 lock read");
  EXPECT_RUN(verbose, 0);
  EXPECT_THAT(verbose.err,
              AllOf(HasSubstr("mkii: signing on to the emulator"), HasSubstr("mkii: JTAG clock 1783 kHz (setting 3)"),
                    HasSubstr("mkii: leaving programming mode, signing off"),
                    HasSubstr("commands (sign off 1, sign on 1, set parameter 3, get parameter 2")));
}

// Every clock the help offers, from the slowest step to the fastest, programs and verifies.
TEST_F(Mkii, EveryOfferedJtagClockProgramsAndVerifies) {
  struct Case {
    const char* kHz;
    const char* shown;
  };
  const Case cases[] = {{"21", "JTAG clock 20 kHz (setting 255)"},   {"250", "JTAG clock 243 kHz (setting 22)"},
                        {"1000", "JTAG clock 891 kHz (setting 6)"},  {"2700", "JTAG clock 2675 kHz (setting 2)"},
                        {"2800", "JTAG clock 2800 kHz (setting 1)"}, {"6400", "JTAG clock 6400 kHz (setting 0)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kHz);
    const Result run = Run(std::string("--sim -v -B ") + c.kHz + " program " + Example("blink.hex"));
    EXPECT_RUN(run, 0);
    EXPECT_THAT(run.err, HasSubstr(c.shown));
    EXPECT_THAT(run.out, HasSubstr("bytes of flash against " + Example("blink.hex") + ": OK"));
  }
  EXPECT_THAT(Run("--sim -v program " + Example("blink.hex")).err, HasSubstr("JTAG clock 6400 kHz (setting 0)"))
      << "the default";
}

// Lock mode 2 stops programming only: the chip still reads and verifies. Mode 3 stops
// verification too, and only that one is refused.
TEST_F(Mkii, OnlyLockModeThreeIsReadProtected) {
  ASSERT_EQ(Run("--sim -q program " + Example("blink.hex")).status, 0);
  ASSERT_EQ(Run("--sim -q --allow-lockout lock write 0xFE").status, 0);  // lock mode 2
  EXPECT_RUN(Run("--sim -q verify " + Example("blink.hex")), 0);
  EXPECT_RUN(Run("--sim -q read " + Path("mode2.hex")), 0);
  EXPECT_THAT(ReadAll(Path("mode2.hex")), StartsWith(ReadAll(Example("blink.hex")).substr(0, 20)));

  ASSERT_EQ(Run("--sim -q --allow-lockout lock write 0xFC").status, 0);  // lock mode 3
  std::ofstream(Path("old.hex")) << "old contents\n";
  for (const std::string& command : {"read " + Path("old.hex"), "verify " + Example("blink.hex")}) {
    const Result locked = Run("--sim " + command);
    EXPECT_RUN(locked, 1);
    EXPECT_THAT(locked.err, HasSubstr("the ATmega128 is read-protected (lock byte 0xFC, lock mode 3)"));
  }
  EXPECT_EQ(ReadAll(Path("old.hex")), "old contents\n");
}

// Outputs that are not plain files, on stand-ins of the test's own (a FIFO for a device):
// a link gets its target written, a device is written into, and neither is ever replaced.
TEST_F(Mkii, ReadIntoALinkOrADevice) {
  std::ofstream(Path("target.hex")) << "old\n";
  std::filesystem::create_symlink(Path("target.hex"), Path("link.hex"));
  EXPECT_RUN(Run("--sim -q read " + Path("link.hex")), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link.hex")));
  EXPECT_THAT(ReadAll(Path("target.hex")), StartsWith(":10000000FFFF"));

  std::filesystem::create_symlink(Path("new.hex"), Path("dangling.hex"));
  EXPECT_RUN(Run("--sim -q read " + Path("dangling.hex")), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(Path("dangling.hex")));
  EXPECT_THAT(ReadAll(Path("new.hex")), StartsWith(":10000000FFFF"));

  ASSERT_EQ(mkfifo(Path("device").c_str(), 0600), 0);
  const std::string read = CommandLine("--sim -q read --format hex " + Path("device"));
  EXPECT_EQ(
      Shell("cat " + Quoted(Path("device")) + " >" + Quoted(Path("captured")) + " & " + read + "; s=$?; wait; exit $s"),
      0);
  EXPECT_TRUE(std::filesystem::is_fifo(Path("device")));
  EXPECT_THAT(ReadAll(Path("captured")), StartsWith(":10000000FFFF"));

  // A device that takes a few bytes and then no more, as a full disk does.
  const std::string failing = "trap '' PIPE; head -c 1 " + Quoted(Path("device")) + " >/dev/null & " +
                              CommandLine("--sim read --format bin " + Path("device")) + " 2>" + Quoted(Path("err")) +
                              "; s=$?; wait; exit $s";
  EXPECT_EQ(Shell(failing), 1);
  EXPECT_THAT(ReadAll(Path("err")), HasSubstr("cannot write " + Path("device") + ": Broken pipe"));
  EXPECT_TRUE(std::filesystem::is_fifo(Path("device")));
}

// Failures name what the user asked for: the link and its missing folder, or the output
// itself, never the temporary file beside it.
TEST_F(Mkii, AnOutputThatCannotBeWrittenIsNamed) {
  std::filesystem::create_symlink(Path("gone/target.hex"), Path("link.hex"));
  const Result link = Run("--sim read " + Path("link.hex"));
  EXPECT_RUN(link, 1);
  EXPECT_THAT(link.err, HasSubstr("cannot write " + Path("link.hex") + ": it links to " + Path("gone/target.hex") +
                                  ", whose folder " + Path("gone") + " does not exist"));
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link.hex")));

  const Result missing = Run("--sim read " + Path("gone/out.hex"));
  EXPECT_RUN(missing, 1);
  EXPECT_THAT(missing.err, HasSubstr("cannot write " + Path("gone/out.hex") + ": No such file or directory"));
  EXPECT_THAT(missing.err, Not(HasSubstr(".tmp")));
}

// A HEX file that exists but cannot be opened (a socket, which not even root can open) gets
// the system's reason, as a .bin or .elf file does.
TEST_F(Mkii, AnUnopenableHexFileGivesTheSystemsReason) {
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = Path("socket.hex");
  ASSERT_LT(name.size(), sizeof address.sun_path);
  std::copy(name.begin(), name.end(), address.sun_path);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const Result result = Run("--sim program " + name);
  close(listener);
  EXPECT_RUN(result, 2);
  EXPECT_THAT(result.err, HasSubstr(name + ": No such device or address"));
  EXPECT_THAT(result.err, Not(HasSubstr("Open File")));
}

// A replaced output keeps the permissions its owner gave it.
TEST_F(Mkii, ReadKeepsTheOutputsPermissions) {
  std::ofstream(Path("private.hex")) << "old\n";
  std::filesystem::permissions(Path("private.hex"),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_RUN(Run("--sim -q read " + Path("private.hex")), 0);
  EXPECT_THAT(ReadAll(Path("private.hex")), StartsWith(":10000000FFFF"));
  EXPECT_EQ(std::filesystem::status(Path("private.hex")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A closed standard output is no place for the data: the read fails, and the file that
// would have taken the descriptor (the state file's lock) is left alone.
TEST_F(Mkii, ReadToAClosedStandardOutputFails) {
  EXPECT_EQ(Shell(CommandLine("--sim read -") + " >&- 2>" + Quoted(Path("err"))), 1);
  EXPECT_THAT(ReadAll(Path("err")), HasSubstr("cannot write standard output: Bad file descriptor"));
  const Result next = Run("--sim -q read -");
  EXPECT_RUN(next, 0);
  EXPECT_THAT(next.out, StartsWith(":10000000FFFF"));
  EXPECT_THAT(next.err, IsEmpty());
}

// Starts programming a 128 KiB image at the part's page programming time (a few seconds),
// sends the signals (gap apart) once 40 pages are written, and returns the exit status.
int InterruptedProgramming(const Mkii& test, const std::string& command, const std::vector<int>& signals,
                           std::chrono::microseconds gap = {}) {
  std::filesystem::remove(test.Path("trace"));
  const pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (TracedCommands(test.Path("trace"))[kWriteMemory] < 40 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const int signal : signals) {
    kill(child, signal);
    std::this_thread::sleep_for(gap);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct EndingSignal {
  const char* name;
  int signal;
  int exitStatus;
  const char* message;
};

class MkiiSignals : public Mkii, public ::testing::WithParamInterface<EndingSignal> {
 protected:
  void MakeBigImage() {
    ASSERT_EQ(Shell(std::string(MKII_SREC_CAT) + " -generate 0 0x20000 -repeat-data 0x12 0x34 -o " +
                    Quoted(Path("big.hex")) + " -intel"),
              0);
  }
  std::string ProgramBigImage() const {
    return CommandLine("--sim --trace " + Quoted(Path("trace")) + " program " + Path("big.hex"),
                       "MKII_SIM_TIMING=realistic") +
           " >" + Quoted(Path("out")) + " 2>" + Quoted(Path("err")) + " </dev/null";
  }
  // What a next run finds: the pages written before the signal (39 at least: the 40th was
  // under way), the last page erased.
  void ExpectTheChipPartlyProgrammed() {
    const Result next = Run("--sim -q read " + Path("now.bin"));
    ASSERT_EQ(next.status, 0) << next.err;
    const std::string now = ReadAll(Path("now.bin"));
    ASSERT_EQ(now.size(), 0x20000u);
    std::string written;
    for (size_t i = 0; i < 39 * 256; ++i) written += i % 2 ? '\x34' : '\x12';
    EXPECT_EQ(now.substr(0, written.size()), written);
    EXPECT_EQ(now.substr(now.size() - 256), std::string(256, '\xFF'));
  }
};

// Each signal that ends a run stops it between pages, as Ctrl-C does: the session closed,
// a message that says what the chip holds, the state file written and its lock gone.
TEST_P(MkiiSignals, StopBetweenPagesAndCloseTheSession) {
  MakeBigImage();
  EXPECT_EQ(InterruptedProgramming(*this, ProgramBigImage(), {GetParam().signal}), GetParam().exitStatus)
      << ReadAll(Path("err"));
  const std::string err = ReadAll(Path("err"));
  EXPECT_THAT(err, HasSubstr(std::string("mkii: ") + GetParam().message + ": flash partly programmed: pages 0-"));
  EXPECT_THAT(err, HasSubstr(" written, the rest erased"));
  EXPECT_LT(TracedCommands(Path("trace"))[kWriteMemory], 512);
  EXPECT_EQ(TracedCommands(Path("trace"))[kLeaveProgrammingMode], 1);
  EXPECT_EQ(LastTracedCommand(Path("trace")), kSignOff);
  EXPECT_FALSE(std::filesystem::exists(Path("chip.state.lock")));
  ExpectTheChipPartlyProgrammed();
}

// A second signal quits at once, here 2 ms after the first: no lock is left behind, and the
// simulated chip keeps what was written, as a chip does.
TEST_P(MkiiSignals, ASecondSignalQuitsAtOnceAndLeavesNoLock) {
  MakeBigImage();
  EXPECT_EQ(InterruptedProgramming(*this, ProgramBigImage(), {GetParam().signal, GetParam().signal},
                                   std::chrono::milliseconds(2)),
            GetParam().signal == SIGPIPE ? GetParam().exitStatus : 128 + GetParam().signal)
      << ReadAll(Path("err"));
  if (GetParam().signal != SIGPIPE) {
    EXPECT_THAT(ReadAll(Path("err")), HasSubstr("mkii: quit at once: flash "));
  }
  EXPECT_FALSE(std::filesystem::exists(Path("chip.state.lock")));
  ExpectTheChipPartlyProgrammed();
}

// Killed outright, the process that held the simulated chip leaves the pages it wrote.
TEST_F(MkiiSignals, AKilledRunLeavesThePagesItWrote) {
  MakeBigImage();
  EXPECT_EQ(InterruptedProgramming(*this, ProgramBigImage(), {SIGKILL}), -1);
  ExpectTheChipPartlyProgrammed();
}

INSTANTIATE_TEST_SUITE_P(
    Each, MkiiSignals,
    ::testing::Values(EndingSignal{"CtrlC", SIGINT, 130, "interrupted"},
                      EndingSignal{"Terminate", SIGTERM, 143, "interrupted by SIGTERM"},
                      EndingSignal{"HangUp", SIGHUP, 129, "interrupted by SIGHUP (the terminal went away)"},
                      EndingSignal{"ClosedPipe", SIGPIPE, 141, "interrupted by SIGPIPE (standard output was closed)"}),
    [](const ::testing::TestParamInfo<EndingSignal>& each) { return std::string(each.param.name); });

// A reader of the output that goes away ends the run as a signal does, not with it.
TEST_F(Mkii, AClosedOutputPipeStopsTheRunAndClosesTheSession) {
  ASSERT_EQ(Shell(std::string(MKII_SREC_CAT) + " -generate 0 0x4000 -repeat-data 0x12 0x34 -o " +
                  Quoted(Path("image.hex")) + " -intel"),
            0);
  const std::string mkii = CommandLine("--sim --trace " + Quoted(Path("trace")) + " program " + Path("image.hex"),
                                       "MKII_SIM_TIMING=realistic");
  const int shell = Shell("{ " + mkii + " 2>" + Quoted(Path("err")) + "; echo $? >" + Quoted(Path("status")) +
                          "; } | head -1 >/dev/null");
  EXPECT_EQ(shell, 0);
  EXPECT_EQ(ReadAll(Path("status")), "141\n") << ReadAll(Path("err"));
  EXPECT_THAT(ReadAll(Path("err")), HasSubstr("mkii: interrupted by SIGPIPE (standard output was closed): "));
  EXPECT_EQ(TracedCommands(Path("trace"))[kLeaveProgrammingMode], 1);
  EXPECT_EQ(LastTracedCommand(Path("trace")), kSignOff);
  EXPECT_FALSE(std::filesystem::exists(Path("chip.state.lock")));
}

// mkii doctor on the simulated emulator is its test: every fact in the table, none
// contradicted, the exchange in the trace file it names.
TEST_F(Mkii, DoctorPrintsTheFactTableAndNamesItsTrace) {
  const Result doctor = Run("--sim doctor --trace " + Quoted(Path("doctor.trace")));
  EXPECT_RUN(doctor, 0);
  EXPECT_THAT(
      doctor.out,
      AllOf(ContainsRegex("confirmed +0x01 +capture +emulator mode: JTAG"),
            ContainsRegex(
                "confirmed +0x07 +capture +parameter: JTAG clock setting \\(.*all 256 settings set and read back"),
            ContainsRegex("not checkable here +0x2F +assumed +command: ISP packet"),
            ContainsRegex("[0-9]+ facts: [0-9]+ confirmed, 0 contradicted"),
            HasSubstr("Set the emulator back to emulator mode 2 and JTAG clock setting 5: OK"),
            HasSubstr("The whole exchange is in " + Path("doctor.trace") + ": please attach it")));
  EXPECT_THAT(ReadAll(Path("doctor.trace")), StartsWith("# backend sim\n"));
}

TEST_F(Mkii, DoctorChecksIspOnAPartThatAnswersAndDebugWireOnAPartInIt) {
  const Result isp = Run("--sim --isp doctor --trace " + Quoted(Path("isp.trace")));
  EXPECT_RUN(isp, 0);
  EXPECT_THAT(isp.out, AllOf(ContainsRegex("confirmed +0x2F +assumed +command: ISP packet"),
                             ContainsRegex("confirmed +0x88 +assumed +response: ISP answer follows"),
                             HasSubstr("(signature 1E 97 02 (ATmega128))")));

  const std::string tiny = "--sim --device ATtiny85 ";
  EXPECT_RUN(Run(tiny + "-q --allow-lockout fuses set DWEN=0"), 0);
  EXPECT_RUN(Run(tiny + "-q power-cycle"), 0);
  const Result debugWire = Run(tiny + "doctor --debugwire --trace " + Quoted(Path("dw.trace")));
  EXPECT_RUN(debugWire, 0);
  EXPECT_THAT(debugWire.out, AllOf(ContainsRegex("confirmed +0x0F +assumed +command: debugWIRE get sync"),
                                   ContainsRegex("confirmed +0x00 +assumed +emulator mode: debugWIRE")));
}

// Traces recorded from the simulated emulator, replayed with MKII_USB=replay:TRACE and no
// simulator: a run that sends what was recorded prints what the recorded run printed; one
// that sends something else fails at its first differing byte. The way a trace from a real
// unit becomes a regression test.
class MkiiReplay : public Mkii {
 protected:
  Result Record(const std::string& arguments) {
    return Run("--sim " + arguments, "MKII_TRACE=" + Quoted(Path("t.trace")));
  }
  Result Replay(const std::string& arguments) { return Run(arguments, "MKII_USB=replay:" + Quoted(Path("t.trace"))); }
  void WriteImage(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

// The times a run took are not what it sent.
std::string WithoutTimes(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(\([0-9]+\.[0-9]+ s\))"), "(time)");
}

TEST_F(MkiiReplay, InfoFromTheTracePrintsWhatTheSimulatedRunPrinted) {
  const Result recorded = Record("info");
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const Result replayed = Replay("info");
  EXPECT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_EQ(replayed.out, recorded.out);
  EXPECT_THAT(replayed.out, HasSubstr("(simulated)"));
}

TEST_F(MkiiReplay, AProgrammingRunReplaysAndAnotherImageFailsAtItsFirstDifferentByte) {
  std::vector<uint8_t> image(600);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  WriteImage("image.bin", image);
  const Result recorded = Record("program " + Quoted(Path("image.bin")));
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const Result replayed = Replay("program " + Quoted(Path("image.bin")));
  EXPECT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_EQ(WithoutTimes(replayed.out), WithoutTimes(recorded.out));

  // Byte 300 is byte 44 of the second 256-byte page; a page write's data starts at body byte
  // 10 (code, memory type, count, address), the body at frame byte 8.
  image[300] ^= 0xFF;
  WriteImage("changed.bin", image);
  const Result changed = Replay("program " + Quoted(Path("changed.bin")));
  EXPECT_EQ(changed.status, 1);
  EXPECT_THAT(changed.err, HasSubstr("differs from the recorded one at byte 62 (body byte 54): sent 0x" +
                                     std::string(1, "0123456789ABCDEF"[image[300] >> 4]) +
                                     std::string(1, "0123456789ABCDEF"[image[300] & 0xF])));
}

TEST_F(MkiiReplay, ATraceThatCannotBeReadIsAUsageError) {
  const Result missing = Replay("info");
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.err, HasSubstr("cannot read the trace to replay"));
}

}  // namespace

// Images that avr-gcc builds here for other parts than the examples' ATmega128.
class MkiiOtherParts : public Mkii {
 protected:
  std::string Build(const std::string& mcu) {
    const std::string elf = Path("blink-" + mcu + ".elf");
    const std::string hex = Path("blink-" + mcu + ".hex");
    const int built = Shell(std::string(MKII_AVR_GCC) + " -mmcu=" + mcu + " -DF_CPU=1000000UL -Os -o " + Quoted(elf) +
                            " " + Quoted(MKII_BLINK_SOURCE) + " && " + MKII_AVR_OBJCOPY +
                            " -j .text -j .data -O ihex " + Quoted(elf) + " " + Quoted(hex));
    EXPECT_EQ(built, 0) << "avr-gcc could not build for " << mcu;
    return elf;
  }
};

// Without its device note, an ELF file says only its architecture: each part's own passes
// (avr25 for the ATtiny85, avr4 for the ATmega88), another one's is refused.
TEST_F(MkiiOtherParts, AnImageWithoutItsDeviceNoteIsCheckedByArchitecture) {
  for (const auto& [mcu, device] : {std::pair{"attiny85", "ATtiny85"}, std::pair{"atmega88", "ATmega88"}}) {
    SCOPED_TRACE(device);
    const std::string elf = Build(mcu);
    ASSERT_EQ(Shell(std::string(MKII_AVR_OBJCOPY) + " --remove-section .note.gnu.avr.deviceinfo " + Quoted(elf)), 0);
    std::filesystem::remove(Path("chip.state"));
    EXPECT_RUN(Run(std::string("--sim -q --device ") + device + " program --flash-only " + elf), 0);
  }
  const Result other = Run("--sim -q --device ATmega328P program --flash-only " + Path("blink-atmega88.elf"));
  EXPECT_RUN(other, 2);
  EXPECT_THAT(other.err, HasSubstr("the image was built for the avr4 architecture; the ATmega328P is avr5"));
}

TEST_F(MkiiOtherParts, AnImageBuiltForTheAtmega1284PProgramsAndVerifiesThere) {
  const std::string elf = Build("atmega1284p");
  const Result program = Run("--sim --device m1284p program " + elf);
  EXPECT_RUN(program, 0);
  EXPECT_THAT(program.out, HasSubstr("Erased the ATmega1284P"));
  const Result verify = Run("--sim --device M1284P verify " + Path("blink-atmega1284p.hex"));
  EXPECT_RUN(verify, 0);
  const Result info = Run("--sim --device atmega1284p info");
  EXPECT_THAT(info.out, AllOf(HasSubstr("ATmega1284P"), HasSubstr("Signature   1E 97 05"), HasSubstr("CKSEL")));
}

TEST_F(MkiiOtherParts, AnElfForAnotherPartIsRefusedUnlessForced) {
  const std::string elf = Build("atmega2560");
  const Result refused = Run("--sim --device m128 program " + elf);
  EXPECT_RUN(refused, 2);
  EXPECT_THAT(refused.err, HasSubstr("built for the ATmega2560, not for the ATmega128"));
  EXPECT_THAT(Run("--sim -q verify " + Example("blink.hex")).status, Not(0));  // nothing was written
  const Result forced = Run("--sim --device m128 --force program " + elf);
  EXPECT_RUN(forced, 0);
  EXPECT_THAT(forced.err, HasSubstr("warning: the image was built for the ATmega2560"));
  EXPECT_RUN(Run("--sim --device m2560 -q program " + elf, "MKII_SIM_STATE=" + Quoted(Path("m2560.state"))), 0);
}

// Parts without JTAG are worked over ISP without --isp: named, or found by their signature.
TEST_F(MkiiOtherParts, AnAtmega328PImageIsProgrammedAndVerifiedOverIsp) {
  const std::string elf = Build("atmega328p");
  const Result program = Run("--sim --device m328p --trace " + Quoted(Path("trace")) + " program " + elf);
  EXPECT_RUN(program, 0);
  EXPECT_THAT(program.out, HasSubstr("Erased the ATmega328P"));
  const auto commands = TracedCommands(Path("trace"));
  EXPECT_GT(commands.at(kIspPacket), 0);
  EXPECT_EQ(commands.count(kWriteMemory), 0u) << "nothing over JTAG";
  const std::string part = "MKII_SIM_DEVICE=ATmega328P";
  const Result verify = Run("--sim -v verify " + Path("blink-atmega328p.hex"), part);
  EXPECT_RUN(verify, 0);
  EXPECT_THAT(verify.err, HasSubstr("no JTAG ID: looking for the part over ISP"));
  EXPECT_THAT(Run("--sim info", part).out,
              AllOf(HasSubstr("Part        ATmega328P (detected)"), HasSubstr("Interface   ISP, SCK 243 kHz"),
                    HasSubstr("Simulation  CPU core (simavr)")));
  EXPECT_RUN(Run("--sim --device m328p --isp-clock 100 -q verify " + elf), 0);
  EXPECT_RUN(Run("--sim --device m328p -B 1000 info"), 2);  // no JTAG: its clock does not apply
}

TEST_F(MkiiOtherParts, AnAttiny85ImageIsProgrammedOverIsp) {
  const std::string elf = Build("attiny85");
  const std::string part = "MKII_SIM_DEVICE=ATtiny85";
  const Result program = Run("--sim program " + elf, part);
  EXPECT_RUN(program, 0);
  EXPECT_THAT(program.out, HasSubstr("Erased the ATtiny85"));
  EXPECT_RUN(Run("--sim -q verify " + Path("blink-attiny85.hex"), part), 0);
  EXPECT_RUN(Run("--sim --device t85 -q verify " + elf, part), 0);
}

// Parts the device files brought in: the ATtiny861 (ISP and debugWIRE) and the ISP-only ATmega8,
// each detected by its signature, programmed and verified over ISP.
TEST_F(MkiiOtherParts, AnAttiny861AndAnAtmega8ProgramOverIsp) {
  for (const auto& [mcu, name] : {std::pair{"attiny861", "ATtiny861"}, std::pair{"atmega8", "ATmega8"}}) {
    SCOPED_TRACE(name);
    const std::string elf = Build(mcu);
    const std::string part =
        "MKII_SIM_DEVICE=" + std::string(name) + " MKII_SIM_STATE=" + Quoted(Path(std::string(mcu) + ".state"));
    const Result program = Run("--sim program " + elf, part);
    EXPECT_RUN(program, 0);
    EXPECT_THAT(program.out, HasSubstr("Erased the " + std::string(name)));
    EXPECT_RUN(Run("--sim -q verify " + Path("blink-" + std::string(mcu) + ".hex"), part), 0);
    EXPECT_THAT(Run("--sim info", part).out,
                AllOf(HasSubstr("Part        " + std::string(name) + " (detected)"), HasSubstr("Interface   ISP")));
  }
}

// The guard on a part that ISP is the only way into: each fuse that would cut ISP off is refused
// with its reason; a forced DWEN takes the reset pin, and ISP fails until the factory reset.
TEST_F(MkiiOtherParts, TheGuardKeepsIspOnAPartWithoutJtag) {
  const std::string part = "MKII_SIM_DEVICE=ATmega328P";
  struct Case {
    const char* fuses;  // low high extended; the factory's are 0x62 0xD9 0xFF
    const char* reason;
  };
  const Case refused[] = {{"0x62 0xF9 0xFF", "SPIEN would be unprogrammed"},
                          {"0x62 0x59 0xFF", "RSTDISBL would be programmed"},
                          {"0x62 0x99 0xFF", "DWEN would be programmed"},
                          {"0xFF 0xD9 0xFF", "ISP cannot reach it"}};  // a crystal the board lacks
  for (const Case& c : refused) {
    SCOPED_TRACE(c.fuses);
    const Result write = Run("--sim fuses write " + std::string(c.fuses), part);
    EXPECT_RUN(write, 2);
    EXPECT_THAT(write.err, HasSubstr(c.reason));
  }
  EXPECT_RUN(Run("--sim -q fuses verify 0x62 0xD9 0xFF", part), 0) << "nothing was written";
  EXPECT_RUN(Run("--sim -q fuses write 0xE2 0xD9 0xFF", part), 0);  // CKDIV8 off: safe
  const Result forced = Run("--sim --allow-lockout fuses write 0xE2 0x99 0xFF", part);
  EXPECT_RUN(forced, 0);
  EXPECT_THAT(forced.err, HasSubstr("DWEN would be programmed"));
  EXPECT_RUN(Run("--sim info", part), 1);
  EXPECT_RUN(Run("--sim -q factory-reset", part), 0);
  EXPECT_RUN(Run("--sim -q fuses verify 0x62 0xD9 0xFF", part), 0);
}

// An Arduino board's 16 MHz crystal: its fuses pass the guard once --target-clock names the
// board's clock (a frequency the setting runs, or the word crystal), and the part, on a board
// that has the crystal, answers after them.
TEST_F(Mkii, TheBoardsClockLetsACrystalsFusesThrough) {
  const std::string board = "MKII_SIM_DEVICE=ATmega328P MKII_SIM_BOARD=crystal MKII_SIM_BOARD_CLOCK=16MHz";
  const std::string arduino = " fuses set CKSEL=1111 SUT=11 CKDIV8=1";
  const Result unnamed = Run("--sim" + arduino, board);
  EXPECT_RUN(unnamed, 2);
  EXPECT_THAT(unnamed.err, HasSubstr("ISP cannot reach it (name the board's clock with --target-clock, as 16MHz or "
                                     "crystal; or pass --allow-lockout to write it anyway)"));
  struct Case {
    const char* clock;
    const char* fields;
    const char* reason;
  };
  const Case refused[] = {{"16MHz", "CKSEL=0100 SUT=00", "is not the 32.768 kHz watch crystal"},
                          {"16MHz", "CKSEL=1001 SUT=11", "16 MHz is outside the 400 kHz to 900 kHz"},
                          {"crystal", "CKSEL=0000 SUT=00", "a crystal does not drive the external clock input"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.fields);
    const Result write = Run("--sim --target-clock " + std::string(c.clock) + " fuses set " + c.fields, board);
    EXPECT_RUN(write, 2);
    EXPECT_THAT(write.err, AllOf(HasSubstr(c.reason), HasSubstr("--target-clock"), HasSubstr("--allow-lockout")));
  }
  EXPECT_RUN(Run("--sim -q fuses verify 0x62 0xD9 0xFF", board), 0) << "nothing was written";
  EXPECT_RUN(Run("--sim -q --target-clock crystal" + arduino, board), 0);
  EXPECT_RUN(Run("--sim -q fuses verify 0xFF 0xD9 0xFF", board), 0);
  EXPECT_RUN(Run("--sim -q factory-reset", board), 0);
  const Result named = Run("--sim --target-clock 16MHz" + arduino, board);
  EXPECT_RUN(named, 0);
  EXPECT_THAT(named.out, HasSubstr("Wrote the fuses low 0xFF, high 0xD9, extended 0xFF: OK"));
  EXPECT_RUN(Run("--sim -q fuses verify 0xFF 0xD9 0xFF", board), 0);
}

TEST_F(Mkii, PartsShowsEachPartsInterfaces) {
  const Result parts = Run("parts");
  EXPECT_RUN(parts, 0);
  EXPECT_THAT(parts.out,
              AllOf(HasSubstr("INTERFACES"), ContainsRegex("ATmega128 .* JTAG, ISP\n"),
                    ContainsRegex("ATmega328P .* ISP, debugWIRE\n"), ContainsRegex("ATtiny13 .* ISP, debugWIRE\n"),
                    ContainsRegex("ATmega406 .* JTAG\n"), ContainsRegex("ATmega8 .* ISP\n"),
                    ContainsRegex("ATtiny861 .* ISP, debugWIRE\n"), ContainsRegex("ATmega324PB .* JTAG, ISP\n"),
                    ContainsRegex("AT90PWM81 .* ISP, debugWIRE\n"), ContainsRegex("ATmega256RFR2 .* JTAG, ISP\n")));
  EXPECT_THAT(Run("--json parts").out, HasSubstr("\"interfaces\":\"ISP, debugWIRE\""));
}

// Completion as bash runs it, with set -u: the words offered for the line typed so far
// (a line ending in a space completes a new word), one a line, sorted.
std::string BashCompletions(const Mkii& test, const std::string& line) {
  std::string words = "mkii";
  std::istringstream typed(line);
  int count = 0;
  for (std::string word; typed >> word; ++count) words += " " + Quoted(word);
  if (line.ends_with(' ')) {
    words += " ''";
    ++count;
  }
  const std::string script = "cd " + Quoted(test.Path("")) + " && set -u && source " + Quoted(test.Path("mkii.bash")) +
                             " && COMP_WORDS=(" + words + ") && COMP_CWORD=" + std::to_string(count) +
                             " && _mkii && printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
  std::ofstream(test.Path("complete.sh")) << script << "\n";
  const std::string out = test.Path("completions");
  if (Shell("bash " + Quoted(test.Path("complete.sh")) + " >" + Quoted(out) + " 2>&1") != 0)
    return "failed: " + ReadAll(out);
  return ReadAll(out);
}

// Each help page lists the global options its command reads, and no other: run and gdbserver
// take --isp-clock for the DWEN write over ISP; fuses decode touches no emulator.
TEST_F(Mkii, HelpListsTheGlobalOptionsEachCommandReads) {
  struct Case {
    std::string command;
    std::vector<std::string> listed;
    std::vector<std::string> unlisted;
  };
  const Case cases[] = {
      {"gdbserver", {"--isp-clock KHZ", "-B,--jtag-clock", "--force", "--allow-lockout"}, {"--isp ", "--json"}},
      {"run", {"--isp-clock KHZ", "--json"}, {"--isp ", "--verbose"}},
      {"fuses decode", {"--device NAME", "--json"}, {"--isp", "--sim", "--usb", "--trace"}},
      {"fuses write", {"--isp ", "--isp-clock KHZ"}, {}},
  };
  for (const Case& c : cases) {
    const Result help = Run(c.command + " --help");
    ASSERT_EQ(help.status, 0) << c.command;
    const std::string globals = help.out.substr(help.out.find("Global options"));
    for (const std::string& option : c.listed) EXPECT_THAT(globals, HasSubstr("  " + option)) << c.command;
    for (const std::string& option : c.unlisted) EXPECT_THAT(globals, Not(HasSubstr("  " + option))) << c.command;
  }
}

TEST_F(Mkii, CompletionComesFromTheCommandLineAndThePartTable) {
  ASSERT_EQ(Shell(Quoted(MKII_BINARY) + " --completion bash >" + Quoted(Path("mkii.bash"))), 0);
  std::ofstream(Path("image.hex")) << "";
  std::ofstream(Path("image.c")) << "";  // a source file is no image
  struct Case {
    std::string line;
    std::string offered;
  };
  const Case cases[] = {
      {"p", "parts\npower-cycle\nprogram\n"},
      {"fac", "factory-reset\n"},
      {"doctor --deb", "--debugwire\n"},
      {"--sim l", "list\nlock\n"},
      {"--device usb12", "usb1286\nusb1287\n"},
      {"--device ATmega1284", "ATmega1284\nATmega1284P\nATmega1284RFR2\n"},
      {"-B 250 fuses ", "decode\nread\nset\nverify\nwrite\n"},
      {"fuses write --h", "--help\n--high\n"},
      {"gdbserver --p", "--port\n"},
      {"program --no-", "--no-erase\n--no-verify\n"},
      {"--sim program im", "image.hex\n"},
      {"read --format ", "bin\ndump\nhex\n"},
      {"info --allow", "--allow-lockout\n"},
      // The fuse fields of the --device part, else of the simulator's ATmega128.
      {"fuses set JTA", "JTAGEN=\n"},
      {"fuses set OCDEN=0 CK", "CKOPT=\nCKSEL=\n"},
      {"--device m328p fuses set CK", "CKDIV8=\nCKOUT=\nCKSEL=\n"},
      {"fuses set --device=ATmega328P DW", "DWEN=\n"},
      {"--device nosuchpart fuses set J", "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(BashCompletions(*this, c.line), c.offered) << "mkii " << c.line;

  if (Shell("command -v zsh >/dev/null") != 0) return;
  ASSERT_EQ(Shell(Quoted(MKII_BINARY) + " --completion zsh >" + Quoted(Path("_mkii"))), 0);
  EXPECT_EQ(Shell("zsh -n " + Quoted(Path("_mkii"))), 0);
  EXPECT_THAT(ReadAll(Path("_mkii")), AllOf(HasSubstr(" m1284p "), HasSubstr("'factory-reset:"), HasSubstr("'set:")));
  // zsh's fuse fields come from the whole line typed (compadd shows what it is given).
  const std::string script = ReadAll(Path("_mkii"));
  const size_t fields = script.find("_mkii_fuse_fields() {");
  ASSERT_NE(fields, std::string::npos);
  std::ofstream(Path("fields.zsh")) << script.substr(fields, script.find("\n}\n", fields) + 3 - fields)
                                    << "compadd() { print -l -- ${(P)${@[-1]}} }\n"
                                       "BUFFER='mkii --device m328p fuses set '; _mkii_fuse_fields\n";
  ASSERT_EQ(Shell("zsh -f " + Quoted(Path("fields.zsh")) + " >" + Quoted(Path("fields.out")) + " 2>&1"), 0);
  EXPECT_THAT(ReadAll(Path("fields.out")),
              AllOf(HasSubstr("\nDWEN=\n"), HasSubstr("\nCKDIV8=\n"), Not(HasSubstr("JTAGEN="))));
}

// The simulated target's USART0 through mkii gdbserver: a program that greets and echoes a
// line, run by avr-gdb until it sleeps for good.
TEST_F(Mkii, TheGdbServerShowsAndFeedsTheSimulatedSerialPort) {
  const std::string firmware = MKII_SERIAL_FIRMWARE;
  if (std::string(MKII_AVR_GDB).empty() || !std::filesystem::exists(firmware)) GTEST_SKIP() << "no avr-gdb or firmware";
  if (!AgentOnTheChip(Path("probe.state")).HasCore()) GTEST_SKIP() << "no CPU core in this build";
  std::ofstream(Path("input")) << "typed\n";
  struct Case {
    std::string where;
    std::string file;  // where the output is looked for
  };
  for (const Case& c : {Case{"stdout", Path("server.out")}, Case{Path("line.txt"), Path("line.txt")}}) {
    const std::string server = CommandLine("--sim gdbserver --port 0 --once --serial " + Quoted(c.where) +
                                           " --serial-input " + Quoted(Path("input"))) +
                               " >" + Quoted(Path("server.out")) + " 2>" + Quoted(Path("server.err")) + " &";
    const std::string port = "$(for i in $(seq 100); do p=$(sed -n 's/.*listening on [0-9.]*:\\([0-9]*\\).*/\\1/p' " +
                             Quoted(Path("server.err")) + "); [ -n \"$p\" ] && echo $p && break; sleep 0.1; done)";
    const std::string gdb = "timeout 30 " + std::string(MKII_AVR_GDB) + " -q -batch -nx -ex \"target remote :" + port +
                            "\" -ex load -ex continue -ex detach " + Quoted(firmware) + " >" + Quoted(Path("gdb.out")) +
                            " 2>&1; wait";
    ASSERT_EQ(Shell(server + " " + gdb), 0) << ReadAll(Path("gdb.out")) << ReadAll(Path("server.err"));
    EXPECT_EQ(ReadAll(c.file), "hello from USART0\r\necho: typed\r\n")
        << c.where << ": " << ReadAll(Path("server.err"));
  }
  const Result real = Run("--usb gdbserver --serial stdout");
  EXPECT_RUN(real, 2);
  EXPECT_THAT(real.err, HasSubstr("use them with --sim"));
}

// The simulator's lines name the command typed, as the command's own lines do (mkii run's are
// in its own test).
TEST_F(Mkii, TheSimulatorsLinesNameTheCommand) {
  EXPECT_THAT(Run("--sim info", "MKII_SIM_TIMING=wrong").err,
              AllOf(HasSubstr("mkii: MKII_SIM_TIMING=wrong is not a timing"), Not(HasSubstr("mkii-sim:"))));
  // Over JTAG the simulator is in the agent library the server loads; Ctrl-C ends the server
  // once it listens.
  const std::string err = Quoted(Path("server.err"));
  Shell(CommandLine("--sim gdbserver --port 0 --serial pty", "MKII_SIM_TIMING=wrong") + " 2>" + err +
        " & server=$!; for i in $(seq 300); do grep -q 'listening on' " + err +
        " && break; sleep 0.1; done; kill -INT $server; wait $server");
  EXPECT_THAT(ReadAll(Path("server.err")),
              AllOf(HasSubstr("mkii gdbserver: MKII_SIM_TIMING=wrong is not a timing"),
                    HasSubstr("mkii gdbserver: the target's USART0 is on /dev/"), Not(HasSubstr("mkii-sim:"))));
}

// What the server cannot do as asked is refused before it serves, in one line.
TEST_F(Mkii, TheGdbServerRefusesWhatItCannotServe) {
  std::filesystem::create_directories(Path("folder"));
  const std::pair<std::string, std::string> cases[] = {
      {"--isp", "--isp does not apply to gdbserver: ISP programs but cannot debug"},
      {"--serial " + Path("missing/line.txt"), "no folder " + Path("missing")},
      {"--serial " + Path("folder"), "a folder, not a file"},
      {"--serial ''", "--serial: an empty value"},
      {"--serial-input " + Path("missing"), "cannot be read (No such file or directory)"},
      {"--serial-input " + Path("folder"), "a folder, not a file"},
      {"--serial-input ''", "--serial-input: an empty value"},
  };
  for (const auto& [options, message] : cases) {
    const Result result = Run("--sim gdbserver --port 0 --once " + options);
    EXPECT_RUN(result, 2);
    EXPECT_THAT(result.err, HasSubstr(message));
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

TEST_F(Mkii, PartsListsEveryPartWithoutAnEmulator) {
  const Result parts = Run("parts");
  EXPECT_RUN(parts, 0);
  EXPECT_THAT(parts.out, AllOf(HasSubstr("ATmega1284P     m1284p     1E 97 05  128 KiB   512 x 256 B"),
                               HasSubstr("AT90CAN128      c128"), HasSubstr("AT90USB1287     usb1287")));
  // A heading, then a line for each part of the table.
  EXPECT_EQ(std::count(parts.out.begin(), parts.out.end(), '\n'),
            static_cast<std::ptrdiff_t>(mkii::AllDeviceProfiles().size() + 1));
  EXPECT_THAT(Run("--json parts").out, HasSubstr("\"id\":\"m2560\""));
  EXPECT_THAT(Run("--sim --device m999 info").err, HasSubstr("see mkii parts"));
}
