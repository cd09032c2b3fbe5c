// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/programming_worker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/callbacks.h"
#include "commands/device_descriptor.h"
#include "commands/memory.h"
#include "commands/programming_mode.h"
#include "platform/thread.h"
#include "programming/hex_file.h"
#include "programming/message_log.h"
#include "sim/emulator/fault_rules.h"
#include "tests/support/sim_fixture.h"

namespace mkii {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::FaultRule;
using sim::TargetMemory;

constexpr uint8_t kWriteMemoryCommand = 0x04;
constexpr uint8_t kReadMemoryCommand = 0x05;
constexpr uint8_t kRspFailed = 0xA0;

// A read or write memory command as the emulator saw it.
struct MemoryCommand {
  uint8_t code;
  uint8_t type;
  uint32_t count;
  uint32_t address;
};

uint32_t Le32(const Bytes& body, std::size_t at) {
  return static_cast<uint32_t>(body[at] | body[at + 1] << 8 | body[at + 2] << 16 | body[at + 3] << 24);
}

Bytes Pattern(std::size_t size, unsigned seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 8) * 7 + seed);
  return bytes;
}

class WorkerTest : public testing::SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    Start(Descriptor());
  }
  void TearDown() override {
    LeaveProgrammingMode();
    SimulatorTest::TearDown();
  }

  // Connects with the block and enters programming mode, as the page does before a job.
  void Start(const std::array<uint8_t, kDeviceDescriptorBlockSize>& block) {
    LeaveProgrammingMode();  // when connected before
    ASSERT_EQ(agent().Connect(block.data()), 0);
    ASSERT_EQ(EnterProgrammingMode(), 0);
    emulator().ClearLog();
    reports_.Take();
  }

  // A fresh bench whose emulator holds another part.
  void UsePart(const char* name) {
    LeaveProgrammingMode();
    ReleaseEmulatorDevice();
    setenv(sim::kDeviceEnvironmentVariable, name, 1);
    bench().Reset();
    unsetenv(sim::kDeviceEnvironmentVariable);
    ASSERT_EQ(emulator().Profile().name, name);
    Start(Descriptor());
  }

  // Runs the job on its own thread while this one waits and takes messages, as the page does.
  AgentStatus Run(JobKind kind, MemoryRequest* chain, std::ostream* file = nullptr) {
    WorkerJob job;
    job.kind = kind;
    job.chain = chain;
    job.file = file;
    job.doneEvent = std::make_shared<ManualResetEvent>();
    WorkerThread worker = StartWorker(job);
    while (job.doneEvent->Wait(kWaitStep) != WaitResult::Signalled) PumpThreadMessages();
    return job.result;
  }

  std::vector<MemoryCommand> MemoryCommands() {
    std::vector<MemoryCommand> commands;
    for (const sim::LoggedCommand& command : Commands()) {
      if (command.Code() != kWriteMemoryCommand && command.Code() != kReadMemoryCommand) continue;
      commands.push_back({command.Code(), command.body[1], Le32(command.body, 2), Le32(command.body, 6)});
    }
    return commands;
  }
  // How often each address was the start of a command of that code.
  std::map<uint32_t, int> CountAt(uint8_t code) {
    std::map<uint32_t, int> counts;
    for (const MemoryCommand& command : MemoryCommands()) {
      if (command.code == code) ++counts[command.address];
    }
    return counts;
  }

  Bytes Memory(TargetMemory memory) { return emulator().Target().Read(memory, 0, emulator().Target().Size(memory)); }

  static bool CacheIsEmpty() {
    const FlashPageCache* cache = GetFlashPageCache();
    if (cache == nullptr) return false;
    for (uint32_t page = 0; page < cache->PageCount(); ++page) {
      if (cache->IsPageValid(page)) return false;
    }
    return true;
  }
};

struct Record {
  uint32_t address;
  Bytes bytes;
};

MemoryChain ChainOf(uint32_t memoryType, const std::vector<Record>& records) {
  MemoryChain chain;
  for (const Record& record : records) chain.Append(memoryType, record.address, record.bytes);
  return chain;
}

// The memory after writing the records one after the other.
Bytes Applied(Bytes memory, const std::vector<Record>& records) {
  for (const Record& record : records)
    std::copy(record.bytes.begin(), record.bytes.end(), memory.begin() + record.address);
  return memory;
}

// 16-byte records over all 128 KiB but for a hole in page 16 and the end of the last page,
// and two later records that overlap earlier ones.
std::vector<Record> FlashImageRecords() {
  std::vector<Record> records;
  const Bytes image = Pattern(128 * 1024, 3);
  for (uint32_t address = 0; address < 128 * 1024 - 16; address += 16) {
    if (address == 0x1010) continue;
    records.push_back({address, Bytes(image.begin() + address, image.begin() + address + 16)});
  }
  records.push_back({0x20, {0x11, 0x22, 0x33, 0x44}});
  records.push_back({0x10FE, {0x55, 0x66, 0x77}});  // across pages 16 and 17
  return records;
}

TEST_F(WorkerTest, EmptyChainProgramsNothingAndVerifiesNothing) {
  EXPECT_EQ(Run(JobKind::ProgramFlash, nullptr), 0);
  EXPECT_EQ(Run(JobKind::ProgramEeprom, nullptr), 0);
  EXPECT_EQ(Run(JobKind::VerifyFlash, nullptr), 9);
  EXPECT_EQ(Run(JobKind::VerifyEeprom, nullptr), 9);
  EXPECT_TRUE(MemoryCommands().empty());
}

TEST_F(WorkerTest, FlashProgramWritesEachTouchedPageOnceWithTheRecordsContent) {
  ASSERT_EQ(EraseChip(), 0);
  const std::vector<Record> records = FlashImageRecords();
  MemoryChain chain = ChainOf(kMemoryFlash, records);
  emulator().ClearLog();

  ASSERT_EQ(Run(JobKind::ProgramFlash, chain.First()), 0);

  const Bytes expected = Applied(Bytes(128 * 1024, 0xFF), records);
  EXPECT_EQ(Memory(TargetMemory::Flash), expected);
  const std::map<uint32_t, int> writes = CountAt(kWriteMemoryCommand);
  ASSERT_EQ(writes.size(), 512u);
  for (const auto& [address, count] : writes) {
    EXPECT_EQ(address % 256, 0u);
    EXPECT_EQ(count, 1) << "page at 0x" << std::hex << address;
  }
  for (const auto& [address, count] : CountAt(kReadMemoryCommand)) {
    EXPECT_EQ(count, 1) << "page at 0x" << std::hex << address;
  }
  for (const MemoryCommand& command : MemoryCommands()) EXPECT_EQ(command.count, 256u);
}

TEST_F(WorkerTest, FlashProgramEndsLikeWritingTheRecordsOneByOne) {
  std::vector<Record> records = FlashImageRecords();
  records.resize(records.size() - 2);  // without overlaps: flash only clears bits between erases
  MemoryChain chain = ChainOf(kMemoryFlash, records);
  ASSERT_EQ(EraseChip(), 0);
  ASSERT_EQ(Run(JobKind::ProgramFlash, chain.First()), 0);
  const Bytes byPages = Memory(TargetMemory::Flash);

  ASSERT_EQ(EraseChip(), 0);
  InvalidateFlashPageCache();
  ASSERT_EQ(WriteMemory(chain.First()), 0);
  EXPECT_EQ(Memory(TargetMemory::Flash), byPages);
}

TEST_F(WorkerTest, FlashProgramReadsOnlyThePagesTheImageCoversInPart) {
  ASSERT_EQ(EraseChip(), 0);
  MemoryChain chain = ChainOf(kMemoryFlash, FlashImageRecords());
  emulator().ClearLog();
  ASSERT_EQ(Run(JobKind::ProgramFlash, chain.First()), 0);
  EXPECT_EQ(CountAt(kReadMemoryCommand), (std::map<uint32_t, int>{{0x1000, 1}, {0x1FF00, 1}}));
}

// Only the type's low byte reaches the emulator: records of 0xB0 and of 0x1B0 on one page
// are one flash page, written once with both.
TEST_F(WorkerTest, FlashProgramCountsOnlyTheTypesLowByte) {
  ASSERT_EQ(EraseChip(), 0);
  MemoryChain chain;
  chain.Append(kMemoryFlash, 0x100, Bytes{1, 2});
  chain.Append(0x100u | kMemoryFlash, 0x104, Bytes{3, 4});
  chain.Append(0xFF00u | kMemoryFlash, 0x200, Bytes{5});
  emulator().ClearLog();
  ASSERT_EQ(Run(JobKind::ProgramFlash, chain.First()), 0);
  const std::map<uint32_t, int> writes = CountAt(kWriteMemoryCommand);
  EXPECT_EQ(writes, (std::map<uint32_t, int>{{0x100, 1}, {0x200, 1}}));
  for (const MemoryCommand& command : MemoryCommands()) EXPECT_EQ(command.type, kMemoryFlash);
  const Bytes flash = Memory(TargetMemory::Flash);
  EXPECT_EQ(Bytes(flash.begin() + 0x100, flash.begin() + 0x106), (Bytes{1, 2, 0xFF, 0xFF, 3, 4}));
  EXPECT_EQ(flash[0x200], 5);
}

TEST_F(WorkerTest, EepromProgramWritesEachTouchedPageOnce) {
  const Bytes before = Pattern(4096, 9);
  emulator().Target().Write(TargetMemory::Eeprom, 0, before);
  const std::vector<Record> records = {
      {0x003, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},  // pages 0 to 2, in part
      {0x010, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}},                         // page 2, again
      {0xFF8, Bytes(8, 0x5A)},                                                           // the last page, whole
  };
  MemoryChain chain = ChainOf(kMemoryEeprom, records);

  ASSERT_EQ(Run(JobKind::ProgramEeprom, chain.First()), 0);

  EXPECT_EQ(Memory(TargetMemory::Eeprom), Applied(before, records));
  EXPECT_EQ(CountAt(kWriteMemoryCommand), (std::map<uint32_t, int>{{0x000, 1}, {0x008, 1}, {0x010, 1}, {0xFF8, 1}}));
  EXPECT_TRUE(CacheIsEmpty());
}

TEST_F(WorkerTest, ProgramJobsLeaveTheFlashCacheEmptyAlsoWhenTheyFail) {
  MemoryChain flash = ChainOf(kMemoryFlash, {{0x000, Bytes(300, 0x12)}});
  // The second page lies beyond the part's 128 KiB: its access fails, and the third page
  // must not be written after that.
  MemoryChain failing =
      ChainOf(kMemoryFlash, {{0x000, Bytes(256, 0x12)}, {0x20000, Bytes(256, 0x34)}, {0x20100, Bytes(256, 0x56)}});
  MemoryChain eeprom = ChainOf(kMemoryEeprom, {{0x000, Bytes(4, 0x34)}});
  struct Case {
    JobKind kind;
    MemoryRequest* chain;
    AgentStatus result;
  };
  for (const Case& c : {Case{JobKind::ProgramFlash, flash.First(), 0}, Case{JobKind::ProgramFlash, failing.First(), 9},
                        Case{JobKind::ProgramEeprom, eeprom.First(), 0}}) {
    Bytes some(512);
    MemoryRequest read{kMemoryFlash, 0x400, some.data(), static_cast<uint32_t>(some.size()), nullptr};
    ASSERT_EQ(ReadMemory(&read), 0);
    ASSERT_FALSE(CacheIsEmpty());
    emulator().ClearLog();

    EXPECT_EQ(Run(c.kind, c.chain), c.result);
    EXPECT_TRUE(CacheIsEmpty());
    EXPECT_EQ(CountAt(kWriteMemoryCommand).count(0x20100), 0u) << "nothing written after the failure";
  }
}

// A late reply part-way through a flash program fails that job; the next one succeeds.
TEST_F(WorkerTest, ALateReplyFailsOneJobAndTheNextSucceeds) {
  ASSERT_EQ(EraseChip(), 0);
  const std::vector<Record> records = {{0, Pattern(1024, 5)}};
  MemoryChain chain = ChainOf(kMemoryFlash, records);
  emulator().AddFaultRule(FaultRule::LateReplyFirst().OnCommand(kWriteMemoryCommand).After(2));
  EXPECT_NE(Run(JobKind::ProgramFlash, chain.First()), 0);
  ASSERT_EQ(EraseChip(), 0);
  EXPECT_EQ(Run(JobKind::ProgramFlash, chain.First()), 0);
  EXPECT_EQ(Run(JobKind::VerifyFlash, chain.First()), 0);
  const Bytes flash = Memory(TargetMemory::Flash);
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 1024), records[0].bytes);
}

TEST_F(WorkerTest, VerifyComparesEveryRecordAndFailsOnTheLastByte) {
  const Bytes eeprom = Pattern(4096, 5);
  emulator().Target().Write(TargetMemory::Eeprom, 0, eeprom);
  std::vector<Record> records;
  for (uint32_t address = 0x103; address < 0x103 + 10 * 16; address += 16) {  // neither aligned nor whole pages
    records.push_back({address, Bytes(eeprom.begin() + address, eeprom.begin() + address + 13)});
  }
  MemoryChain matching = ChainOf(kMemoryEeprom, records);
  EXPECT_EQ(Run(JobKind::VerifyEeprom, matching.First()), 0);

  records.back().bytes.back() ^= 0x01;
  MemoryChain differing = ChainOf(kMemoryEeprom, records);
  emulator().ClearLog();
  EXPECT_EQ(Run(JobKind::VerifyEeprom, differing.First()), 9);
  EXPECT_EQ(CountAt(kReadMemoryCommand).size(), 10u) << "every earlier record was read and compared";

  emulator().Target().Write(TargetMemory::Flash, 0x300, Bytes(eeprom.begin(), eeprom.begin() + 600));
  MemoryChain flash = ChainOf(kMemoryFlash, {{0x300, Bytes(eeprom.begin(), eeprom.begin() + 600)}});
  EXPECT_EQ(Run(JobKind::VerifyFlash, flash.First()), 0);
}

TEST_F(WorkerTest, VerifyEndsWithTheFailingReadsStatus) {
  MemoryChain chain = ChainOf(kMemoryEeprom, {{0, {0xFF}}, {0x1000, {0xFF}}, {2, {0xFF}}});  // 0x1000: beyond 4 KiB
  EXPECT_EQ(Run(JobKind::VerifyEeprom, chain.First()), 9);
  EXPECT_EQ(reports_.Take(), std::vector<std::string>{"Reading 0x0008 bytes from address 0x1000 failed!\r\n"});
  EXPECT_EQ(CountAt(kReadMemoryCommand).count(2), 0u);
}

// The records of a read job's file, as the reader sees them once the end line is added.
Bytes ReadBack(const std::string& text, std::size_t size) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("mkii-worker-" + std::to_string(getpid()) + ".hex");
  std::ofstream(path, std::ios::binary) << text << kHexEndOfFileLine;
  MemoryChain chain;
  MessageLines log;
  EXPECT_TRUE(ReadHexFile(chain, kMemoryFlash, path.string(), log));
  std::filesystem::remove(path);
  Bytes bytes(size, 0);
  for (const MemoryRequest* r = chain.First(); r != nullptr; r = r->next) {
    EXPECT_LE(r->address + r->length, size) << "record beyond the memory at 0x" << std::hex << r->address;
    if (r->address + r->length > size) break;
    std::copy(r->buffer, r->buffer + r->length, bytes.begin() + r->address);
  }
  return bytes;
}

TEST_F(WorkerTest, ReadFlashWritesTheWholeFlashPageByPage) {
  const Bytes flash = Pattern(128 * 1024, 1);
  emulator().Target().Write(TargetMemory::Flash, 0, flash);
  std::ostringstream file;

  ASSERT_EQ(Run(JobKind::ReadFlash, nullptr, &file), 0);

  EXPECT_EQ(ReadBack(file.str(), flash.size()), flash);
  EXPECT_NE(file.str().find(":020000021000EC\r\n"), std::string::npos);
  const std::map<uint32_t, int> reads = CountAt(kReadMemoryCommand);
  EXPECT_EQ(reads.size(), 512u);
  EXPECT_TRUE(CountAt(kWriteMemoryCommand).empty());
}

TEST_F(WorkerTest, ReadFlashEndsWithAShorterBlock) {
  auto block = Descriptor();
  const uint32_t flashSize = 1000;  // not a multiple of the 256-byte page
  for (int i = 0; i < 4; ++i) block[252 + i] = static_cast<uint8_t>(flashSize >> (8 * i));
  Start(block);
  const Bytes flash = Pattern(1024, 2);
  emulator().Target().Write(TargetMemory::Flash, 0, flash);
  std::ostringstream file;

  ASSERT_EQ(Run(JobKind::ReadFlash, nullptr, &file), 0);

  EXPECT_EQ(ReadBack(file.str(), flashSize), Bytes(flash.begin(), flash.begin() + flashSize));
  const std::string text = file.str();
  EXPECT_EQ(text.substr(text.rfind(':', text.size() - 3), 9), ":0803E000") << "the last record holds the last 8 bytes";
  EXPECT_EQ(CountAt(kReadMemoryCommand).size(), 4u);
}

TEST_F(WorkerTest, ReadEepromReadsAllOf4KiB) {
  const Bytes eeprom = Pattern(4096, 4);
  emulator().Target().Write(TargetMemory::Eeprom, 0, eeprom);
  std::ostringstream file;
  ASSERT_EQ(Run(JobKind::ReadEeprom, nullptr, &file), 0);
  EXPECT_EQ(ReadBack(file.str(), 4096), eeprom);
  EXPECT_EQ(CountAt(kReadMemoryCommand).rbegin()->first, 4096u - 8) << "nothing read beyond 4 KiB";
  EXPECT_TRUE(reports_.Take().empty());
}

TEST_F(WorkerTest, ReadEepromOfASmallerEepromEndsWhereTheReadsFail) {
  UsePart("ATmega16");
  const uint32_t size = emulator().Profile().eepromSize;
  ASSERT_LT(size, 4096u);
  const Bytes eeprom = Pattern(size, 6);
  emulator().Target().Write(TargetMemory::Eeprom, 0, eeprom);
  std::ostringstream file;

  ASSERT_EQ(Run(JobKind::ReadEeprom, nullptr, &file), 0);

  EXPECT_EQ(ReadBack(file.str(), size), eeprom);
  EXPECT_EQ(CountAt(kReadMemoryCommand).rbegin()->first, size) << "the first read past the end ends the job";
}

TEST_F(WorkerTest, ReadEepromFailsWhenTheLinkIsLostPartWay) {
  emulator().AddFaultRule(FaultRule::DelayReply(std::chrono::milliseconds(5)).OnCommand(kReadMemoryCommand).Always());
  std::thread unplug([&] {
    while (Commands().size() < 10) SleepFor(std::chrono::milliseconds(1));
    bench().Unplug(0);
  });
  std::ostringstream file;
  const AgentStatus result = Run(JobKind::ReadEeprom, nullptr, &file);
  unplug.join();
  EXPECT_NE(result, 0) << "a dump cut short by the link is no success";
  EXPECT_FALSE(file.str().empty());
}

TEST_F(WorkerTest, ReadEepromFailsWhenTheFirstReadFails) {
  emulator().AddFaultRule(FaultRule::RespondWith(kRspFailed).OnCommand(kReadMemoryCommand));
  std::ostringstream file;
  EXPECT_EQ(Run(JobKind::ReadEeprom, nullptr, &file), 9);
  EXPECT_EQ(file.str(), "");
}

TEST_F(WorkerTest, ZeroPageSizesEndJobsAtOnce) {
  auto block = Descriptor();
  block[243] = block[244] = 0;
  block[245] = 0;
  Start(block);
  MemoryChain chain = ChainOf(kMemoryFlash, {{0, {1, 2, 3}}});
  std::ostringstream file;
  EXPECT_EQ(Run(JobKind::ReadFlash, nullptr, &file), 9);
  EXPECT_EQ(Run(JobKind::ReadEeprom, nullptr, &file), 9);
  EXPECT_EQ(Run(JobKind::ProgramFlash, chain.First()), 9);
  EXPECT_TRUE(MemoryCommands().empty());
  EXPECT_EQ(file.str(), "");
}

TEST_F(WorkerTest, ReadJobFailsWhenItsFileCannotBeWritten) {
  std::ostream broken(nullptr);
  EXPECT_EQ(Run(JobKind::ReadEeprom, nullptr, &broken), 9);
  EXPECT_EQ(Run(JobKind::ReadFlash, nullptr, nullptr), 9);
}

TEST_F(WorkerTest, UnknownKindOnlySignals) {
  EXPECT_EQ(Run(static_cast<JobKind>(6), nullptr), 9);
  EXPECT_TRUE(MemoryCommands().empty());
}

}  // namespace
}  // namespace mkii
