// SPDX-License-Identifier: GPL-3.0-or-later
// What one emulator programs, the next one with the same state file finds.

#include "sim/chip/state_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "devices/device_profiles.h"
#include "sim/chip/state_file_system.h"
#include "sim/emulator/bench.h"
#include "tests/sim/emulator_fixture.h"

namespace mkii::sim::testing {
namespace {

namespace fs = std::filesystem;

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() /
                 ("mkii-sim-state-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory_);
    fs::create_directories(directory_);
    path_ = directory_ / "target.state";
  }
  void TearDown() override {
    unsetenv(kStateEnvironmentVariable);
    unsetenv(kDeviceEnvironmentVariable);
    Bench::Instance().Reset();
    fs::remove_all(directory_);
  }

  EmulatorOptions Options(const char* device = "ATmega128") const {
    EmulatorOptions options;
    options.profile = FindDeviceProfile(device);
    options.statePath = path_;
    return options;
  }

  // One command through the emulator; the reply's code.
  static uint8_t Command(SimulatedEmulator& emulator, const Bytes& body) {
    emulator.HostWrite(EncodeFrame(1, body));
    auto reply = ReceiveFrame(emulator);
    return reply ? reply->body.at(0) : 0;
  }
  static void ProgramPage(SimulatedEmulator& emulator, uint32_t address, uint8_t value) {
    emulator.PrepareSession();
    ASSERT_EQ(Command(emulator, {kCmndEnterProgMode}), kRspOk);
    ASSERT_EQ(Command(emulator, WriteMemoryBody(kMemFlashPage, address, Bytes(256, value))), kRspOk);
    ASSERT_EQ(Command(emulator, WriteMemoryBody(kMemEepromPage, 0, Bytes(8, value))), kRspOk);
    ASSERT_EQ(Command(emulator, WriteMemoryBody(kMemFuseBits, 1, {0x19})), kRspOk);
    ASSERT_EQ(Command(emulator, WriteMemoryBody(kMemLockBits, 0, {0xFE})), kRspOk);
    ASSERT_EQ(Command(emulator, {kCmndLeaveProgMode}), kRspOk);
  }

  fs::path directory_;
  fs::path path_;
};

TEST_F(StateFileTest, NonVolatileMemoriesCarryOverToTheNextEmulator) {
  {
    SimulatedEmulator first(Options());
    ProgramPage(first, 0x1FF00, 0x5A);
    EXPECT_TRUE(fs::exists(path_));                             // written when the programming session ended
    first.Target().WriteByte(TargetMemory::Data, 0x100, 0x77);  // SRAM is not kept
  }
  SimulatedEmulator second(Options());
  auto& target = second.Target();
  EXPECT_EQ(target.Read(TargetMemory::Flash, 0x1FF00, 256), Bytes(256, 0x5A));
  EXPECT_EQ(target.ReadByte(TargetMemory::Flash, 0), 0xFF);
  EXPECT_EQ(target.Read(TargetMemory::Eeprom, 0, 8), Bytes(8, 0x5A));
  EXPECT_EQ(target.ReadByte(TargetMemory::Fuses, 1), 0x19);
  EXPECT_EQ(target.ReadByte(TargetMemory::Lock, 0), 0xFE);
  EXPECT_EQ(target.ReadByte(TargetMemory::Data, 0x100), 0);
  EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
}

// The board keeps its power from one run to the next: the fuses of the last power-up (DWEN
// takes effect only at one) and a debugWIRE left since.
TEST_F(StateFileTest, TheTargetsSupplyIsKeptWithTheMemories) {
  const DeviceProfile& part = *FindDeviceProfile("ATmega328P");
  for (const std::optional<SupplyState>& supply :
       {std::optional<SupplyState>(), std::optional(SupplyState{{0x62, 0x99, 0xFF}, true})}) {
    NonVolatileState state{
        Bytes(part.flashSize, 0xFF), Bytes(part.eepromSize, 0xFF), {0x62, 0xD9, 0xFF}, 0xFF, 0, supply};
    ASSERT_EQ(SaveStateFile(path_, part, state), "");
    const StateLoad load = LoadStateFile(path_, part);
    ASSERT_TRUE(load.state) << load.problem;
    EXPECT_EQ(load.state->supply, supply);
  }
}

TEST_F(StateFileTest, ChipEraseIsKeptAtOnce) {
  SimulatedEmulator first(Options());
  ProgramPage(first, 0, 0x00);
  ASSERT_EQ(Command(first, {kCmndEnterProgMode}), kRspOk);
  ASSERT_EQ(Command(first, {kCmndChipErase}), kRspOk);  // no leave: a crash right here keeps the erase
  SimulatedEmulator second(Options());
  EXPECT_EQ(second.Target().ReadByte(TargetMemory::Flash, 0), 0xFF);
  EXPECT_EQ(second.Target().ReadByte(TargetMemory::Lock, 0), 0xFF);
}

TEST_F(StateFileTest, TheBenchTakesPathAndDeviceFromTheEnvironment) {
  setenv(kStateEnvironmentVariable, path_.string().c_str(), 1);
  setenv(kDeviceEnvironmentVariable, "atmega2560", 1);
  auto& bench = Bench::Instance();
  bench.Reset();
  ASSERT_EQ(bench.Emulator().Profile().name, "ATmega2560");
  ProgramPage(bench.Emulator(), 0x3FF00, 0x33);  // the last page of 256 KiB
  bench.Reset();
  EXPECT_EQ(bench.Emulator().Target().ReadByte(TargetMemory::Flash, 0x3FFFF), 0x33);
}

TEST_F(StateFileTest, UnknownDeviceNameFallsBackToTheDefault) {
  setenv(kDeviceEnvironmentVariable, "ATmega9999", 1);
  ::testing::internal::CaptureStderr();
  const EmulatorOptions options = OptionsFromEnvironment();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(options.profile, nullptr);
  EXPECT_NE(said.find("ATmega9999"), std::string::npos);
  EXPECT_NE(said.find("ATmega128"), std::string::npos);
}

TEST_F(StateFileTest, UnusablePathsAreOneProblemAndNeverRead) {
  EXPECT_THAT(ClaimStateFile(directory_).problem, ::testing::HasSubstr("is a directory"));
#ifndef _WIN32
  EXPECT_THAT(ClaimStateFile("/dev/zero").problem, ::testing::HasSubstr("is not a regular file"));
#endif
  SimulatedEmulator usable(Options());
  EXPECT_TRUE(usable.StateProblem().empty());
  EmulatorOptions folder = Options();
  folder.statePath = directory_;
  SimulatedEmulator refused(folder);
  EXPECT_THAT(refused.StateProblem(), ::testing::HasSubstr("is a directory"));
  EXPECT_TRUE(fs::is_directory(directory_));

  // A huge file is read no further than a state file of the part can be long.
  const fs::path huge = directory_ / "huge.state";
  std::ofstream(huge).close();
  fs::resize_file(huge, uint64_t{1} << 30);  // sparse: 1 GiB of zeros
  EXPECT_THAT(LoadStateFile(huge, DefaultDeviceProfile()).problem, ::testing::HasSubstr("damaged"));

#ifndef _WIN32           // Windows has no unreadable mode bits
  if (geteuid() != 0) {  // root reads and writes any file
    std::ofstream(path_.string() + "-closed") << "x";
    fs::permissions(path_.string() + "-closed", fs::perms::none);
    EXPECT_THAT(ClaimStateFile(path_.string() + "-closed").problem, ::testing::HasSubstr("cannot be read"));
  }
#endif
}

// One process at a time: another holder of the lock makes the claim give up after the wait;
// the emulators of this process share their claim.
TEST_F(StateFileTest, AClaimWaitsForAnotherHolderThenSaysTheChipIsInUse) {
  {
    SimulatedEmulator first(Options());
    SimulatedEmulator second(Options());
    EXPECT_TRUE(second.StateProblem().empty()) << second.StateProblem();
  }
  auto other = std::make_unique<StateFileLock>(path_.string() + ".lock");  // as another process holds it
  ASSERT_EQ(other->TryLock(), StateFileLock::Attempt::kTaken);
  const auto start = std::chrono::steady_clock::now();
  const StateFileClaim claim = ClaimStateFile(path_, 200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(claim.lock, nullptr);
  EXPECT_THAT(claim.problem, ::testing::HasSubstr("the simulated chip is in use by another process"));
  other.reset();
  EXPECT_NE(ClaimStateFile(path_, 200ms).lock, nullptr);
}

TEST_F(StateFileTest, AFileOfAnotherDeviceIsReportedAndLeftAlone) {
  {
    SimulatedEmulator small(Options("ATmega16"));
    small.PrepareSession();
    ASSERT_EQ(Command(small, {kCmndEnterProgMode}), kRspOk);
    ASSERT_EQ(Command(small, WriteMemoryBody(kMemFlashPage, 0, Bytes(128, 0x11))), kRspOk);
    ASSERT_EQ(Command(small, {kCmndLeaveProgMode}), kRspOk);
  }
  const auto before = fs::file_size(path_);
  ::testing::internal::CaptureStderr();
  {
    SimulatedEmulator big(Options("ATmega128"));
    EXPECT_EQ(big.Target().ReadByte(TargetMemory::Flash, 0), 0xFF);  // factory state
    ProgramPage(big, 0, 0x22);
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("ATmega16"), std::string::npos) << said;
  EXPECT_EQ(fs::file_size(path_), before);  // not overwritten
}

TEST_F(StateFileTest, ADamagedFileIsReportedAndIgnored) {
  struct Damage {
    const char* what;
    std::function<void(std::string&)> apply;
  };
  {
    SimulatedEmulator first(Options());
    ProgramPage(first, 0, 0x44);
  }
  std::string good;
  {
    std::ifstream in(path_, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::vector<Damage> damages = {
      {"one flipped bit", [](std::string& s) { s[s.size() / 2] ^= 0x10; }},
      {"cut short", [](std::string& s) { s.resize(s.size() - 100); }},
      {"not ours", [](std::string& s) { s = "hello"; }},
      {"empty", [](std::string& s) { s.clear(); }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.what);
    std::string bytes = good;
    damage.apply(bytes);
    {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    ::testing::internal::CaptureStderr();
    SimulatedEmulator emulator(Options());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(path_.string()), std::string::npos) << said;
    EXPECT_EQ(emulator.Target().ReadByte(TargetMemory::Flash, 0), 0xFF);
  }
}

std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each change goes to the file as it is made, into its own record and nowhere else: a
// process killed right after it leaves it on disk.
TEST_F(StateFileTest, EachPageWriteGoesThroughToItsRecordOnly) {
  const DeviceProfile& part = *FindDeviceProfile("ATmega128");
  const StateFileLayout layout(part);
  SimulatedEmulator emulator(Options());
  emulator.PrepareSession();
  ASSERT_EQ(Command(emulator, {kCmndEnterProgMode}), kRspOk);
  ASSERT_EQ(Command(emulator, WriteMemoryBody(kMemFlashPage, 0, Bytes(256, 0x44))), kRspOk);
  ASSERT_EQ(fs::file_size(path_), layout.FileSize());
  const std::string before = FileBytes(path_);
  ASSERT_EQ(Command(emulator, WriteMemoryBody(kMemFlashPage, 0x1FF00, Bytes(256, 0x5A))), kRspOk);
  const std::string after = FileBytes(path_);  // the session still open
  const size_t record = layout.PageRecord(StateFileLayout::Region::Flash, 0x1FF);
  ASSERT_EQ(after.size(), before.size());
  for (size_t at = 0; at < after.size(); ++at) {
    const bool inRecord = at >= record && at < record + 256 + 4;
    if (!inRecord) {
      ASSERT_EQ(after[at], before[at]) << "at " << at;
    }
  }
  const StateLoad load = LoadStateFile(path_, part);
  ASSERT_TRUE(load.state) << load.problem;
  EXPECT_EQ(Bytes(load.state->flash.begin() + 0x1FF00, load.state->flash.end()), Bytes(256, 0x5A));
  EXPECT_EQ(load.state->flash.at(0), 0x44);
  ASSERT_EQ(Command(emulator, WriteMemoryBody(kMemFuseBits, 1, {0x19})), kRspOk);
  EXPECT_EQ(LoadStateFile(path_, part).state->fuses.at(1), 0x19);
}

// A file of version 3 (one checksum over the whole) still loads, and the first change
// replaces it with one of the current version.
TEST_F(StateFileTest, AFileOfVersion3IsReadAndRewrittenInTheCurrentFormat) {
  const DeviceProfile& part = *FindDeviceProfile("ATmega16");
  std::vector<uint8_t> file = {'M', 'K', 'I', 'I', 'S', 'I', 'M', 3, static_cast<uint8_t>(part.name.size())};
  file.insert(file.end(), part.name.begin(), part.name.end());
  file.insert(file.end(), part.signature.begin(), part.signature.end());
  for (const uint32_t size : {part.flashSize, part.eepromSize}) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(size >> (8 * i)));
  }
  file.push_back(part.FuseCount());
  file.insert(file.end(), part.flashSize, 0xFF);
  file[file.size() - part.flashSize] = 0x0C;
  file.insert(file.end(), part.eepromSize, 0xFF);
  file.insert(file.end(), {0xE1, 0x99, 0xFC, 0, 1, 0xE1, 0x99, 0xFF, 0});  // fuses, lock, board, supply
  uint32_t hash = 2166136261u;
  for (const uint8_t byte : file) hash = (hash ^ byte) * 16777619u;
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(hash >> (8 * i)));
  std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::ssize(file));
  {
    SimulatedEmulator emulator(Options("ATmega16"));
    EXPECT_EQ(emulator.Target().ReadByte(TargetMemory::Flash, 0), 0x0C);
    EXPECT_EQ(emulator.Target().ReadByte(TargetMemory::Lock, 0), 0xFC);
    emulator.Target().WriteByte(TargetMemory::Eeprom, 0, 0x21);
    EXPECT_TRUE(emulator.SaveState());
  }
  EXPECT_EQ(fs::file_size(path_), StateFileLayout(part).FileSize());
  const StateLoad load = LoadStateFile(path_, part);
  ASSERT_TRUE(load.state) << load.problem;
  EXPECT_TRUE(load.inCurrentFormat);
  EXPECT_EQ(load.state->flash.at(0), 0x0C);
  EXPECT_EQ(load.state->eeprom.at(0), 0x21);
  EXPECT_EQ(load.state->supply, (SupplyState{{0xE1, 0x99, 0xFF}, false}));
}

// The problem names what is wrong: the damaged record, another part's file (larger ones too),
// a newer format.
TEST_F(StateFileTest, AProblemNamesItsRealReason) {
  const DeviceProfile& small = *FindDeviceProfile("ATmega16");
  const DeviceProfile& large = *FindDeviceProfile("ATmega2560");
  const NonVolatileState state{
      Bytes(large.flashSize, 0xFF), Bytes(large.eepromSize, 0xFF), {0xFF, 0xFF, 0xFF}, 0xFF, 0, std::nullopt};
  ASSERT_EQ(SaveStateFile(path_, large, state), "");
  EXPECT_THAT(LoadStateFile(path_, small).problem, ::testing::HasSubstr("is for ATmega2560, not ATmega16"));
  std::string bytes = FileBytes(path_);
  bytes[StateFileLayout(large).PageRecord(StateFileLayout::Region::Flash, 7) + 3] ^= 0x01;
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_THAT(LoadStateFile(path_, large).problem, ::testing::HasSubstr("damaged (flash page 7: checksum mismatch)"));
  bytes[7] = 9;
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_THAT(LoadStateFile(path_, large).problem, ::testing::HasSubstr("is of a newer format (version 9)"));
}

TEST_F(StateFileTest, WithoutAPathNothingIsWritten) {
  {
    SimulatedEmulator emulator;
    ProgramPage(emulator, 0, 0x10);
    EXPECT_TRUE(emulator.StatePath().empty());
    EXPECT_TRUE(emulator.SaveState());
  }
  EXPECT_TRUE(fs::is_empty(directory_));
}

}  // namespace
}  // namespace mkii::sim::testing
