// SPDX-License-Identifier: GPL-3.0-or-later
// The agent core's debugWIRE table on the simulated emulator: what the way lacks is refused
// with the reason its description gives, the programming-mode reads it can serve it serves,
// and its BREAKs are listed in the host's ledger before they are written.

#include "agent/debugwire_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/way_to_chip.h"
#include "commands/device_descriptor.h"
#include "tests/support/sim_fixture.h"

namespace mkii {
namespace {

using sim::TargetMemory;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The journal as a list in memory: what the table asks of the host's ledger.
class ListedBreaks final : public BreakLedger {
 public:
  explicit ListedBreaks(std::vector<JournalEntry>& entries) : entries_(entries) {}
  const std::filesystem::path& Path() const override { return path_; }
  std::vector<JournalEntry> EntriesFor(std::string_view part, std::string_view emulator) const override {
    std::vector<JournalEntry> found;
    for (const JournalEntry& entry : entries_) {
      if (entry.part == part && (emulator.empty() || entry.emulator == emulator)) found.push_back(entry);
    }
    return found;
  }
  void Add(const JournalEntry& entry) override { entries_.push_back(entry); }
  void Remove(std::string_view part, std::string_view emulator, uint32_t address) override {
    std::erase_if(entries_, [&](const JournalEntry& entry) {
      return entry.part == part && entry.emulator == emulator && entry.address == address;
    });
  }

 private:
  std::vector<JournalEntry>& entries_;
  std::filesystem::path path_ = "listed";
};

class DebugWireTableTest : public testing::SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    sim::EmulatorOptions options;
    options.profile = FindDeviceProfile("ATmega328P");
    bench().Reset(options);
    emulator().Target().WriteByte(TargetMemory::Fuses, 1, 0x99);  // DWEN programmed
    ASSERT_TRUE(emulator().CycleTargetPower());
    table_.HostWindow = reports_.window();
    table_.ReportMessageId = 0x8000;
    FillDebugWireTable(table_);
    const auto block = BuildDeviceDescriptorBlock(emulator().Profile());
    ASSERT_EQ(table_.Connect(block.data()), 0);
    reports_.Take();
  }
  void TearDown() override {
    UseBreakJournal(nullptr, "");
    table_.Disconnect();
    SimulatorTest::TearDown();
  }

  int32_t Control(int32_t code, MemoryRequest* chain) {
    return table_.TargetControl(code, reinterpret_cast<uintptr_t>(chain), 0);
  }

  DebugAgentTable table_{};
};

TEST_F(DebugWireTableTest, WhatTheWayLacksIsRefusedWithItsReason) {
  EXPECT_FALSE(kDebugWireWay.watchpoints || kDebugWireWay.chipErase || kDebugWireWay.fuses);
  uint8_t byte = 0;
  MemoryRequest fuse{kMemoryFuses, 0, &byte, 1, nullptr};
  MemoryRequest lock{kMemoryLockBits, 0, &byte, 1, nullptr};
  const struct {
    const char* what;
    std::function<int32_t()> call;
    int32_t status;
    Offer lacking;
  } cases[] = {
      {"watchpoint",
       [&] {
         int32_t handle = 0;
         return table_.SetWatchpoint(0x100, 0, 1, 0, &handle);
       },
       kAgentNoBreakpoint, Offer::Watchpoints},
      {"chip erase", [&] { return Control(kControlErase, nullptr); }, kAgentFailed, Offer::ChipErase},
      {"fuse read", [&] { return Control(kControlReadInProgrammingMode, &fuse); }, kAgentFailed, Offer::Fuses},
      {"lock write", [&] { return Control(kControlProgram, &lock); }, kAgentFailed, Offer::Fuses},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.status) << c.what;
    const std::vector<std::string> lines = reports_.Take();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_THAT(lines[0], HasSubstr(Refusal(kDebugWireWay, c.lacking))) << c.what;
  }
  EXPECT_EQ(emulator().Target().ReadByte(TargetMemory::Lock, 0), 0xFF) << "nothing was written";
}

// A verify's read of flash is one request on either way: here by the debug reads.
TEST_F(DebugWireTableTest, TheProgrammingModeReadServesSignatureAndFlash) {
  const std::vector<uint8_t> program = {0x0C, 0x94, 0x34, 0x00, 0xFF, 0xCF};
  emulator().Target().Write(TargetMemory::Flash, 0x80, program);
  std::vector<uint8_t> flash(program.size());
  std::array<uint8_t, 3> signature{};
  MemoryRequest signatureRead{kMemorySignature, 0, signature.data(), 3, nullptr};
  MemoryRequest flashRead{kMemoryFlash, 0x80, flash.data(), static_cast<uint32_t>(flash.size()), &signatureRead};
  EXPECT_EQ(Control(kControlReadInProgrammingMode, &flashRead), 0);
  EXPECT_EQ(flash, program);
  EXPECT_EQ(signature, emulator().Profile().signature);
  EXPECT_THAT(reports_.Take(), IsEmpty());
}

TEST_F(DebugWireTableTest, BreaksAreListedBeforeTheyAreWrittenAndLeaveWithTheirWord) {
  int32_t handle = -1;
  EXPECT_EQ(table_.SetBreakpoint(0x40, 0, &handle), kAgentFailed) << "no ledger given: no BREAK";
  EXPECT_THAT(reports_.Take(), ElementsAre(HasSubstr("breakpoint journal")));

  std::vector<JournalEntry> listed;
  UseBreakJournal(std::make_unique<ListedBreaks>(listed), "ATmega328P");
  const std::array<uint8_t, 2> word = {0x12, 0x34};
  emulator().Target().Write(TargetMemory::Flash, 0x80, word);
  ASSERT_EQ(table_.SetBreakpoint(0x40, 0, &handle), 0);
  EXPECT_GE(handle, 4) << "no numbered breakpoint over debugWIRE";
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].address, 0x80u);
  EXPECT_EQ(listed[0].word, 0x3412);
  EXPECT_EQ(listed[0].emulator, SignedOnEmulator());
  EXPECT_EQ(JournaledBreaks(), 1u);
  ASSERT_EQ(table_.ClearBreakpoint(handle), 0);
  EXPECT_THAT(listed, IsEmpty());
  EXPECT_EQ(emulator().Target().Read(TargetMemory::Flash, 0x80, 2), std::vector<uint8_t>(word.begin(), word.end()));
}

}  // namespace
}  // namespace mkii
