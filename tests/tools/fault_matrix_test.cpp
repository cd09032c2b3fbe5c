// SPDX-License-Identifier: GPL-3.0-or-later
// The whole stack under link faults: each operation (mkii program and verify of 128 KiB, the
// agent's Connect, Run and stop, the same over debugWIRE, the tool window's flash program) against each fault of the
// simulator's rules, a failed bulk write among them, at several points of the operation.
// Every cell: the operation ends within its bound, a success leaves the chip as it says, and
// once the fault is gone the same operation succeeds in the same process. Beside it, every
// fault kind on a page write past the erase of mkii program and the tool window's program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/debugwire_table.h"
#include "agent/run_state.h"
#include "commands/programming_mode.h"
#include "link/usb_access.h"
#include "platform/thread.h"
#include "programming/cli_error.h"
#include "programming/hex_file.h"
#include "programming/programming_worker.h"
#include "sim/emulator/fault_rules.h"
#include "tests/support/sim_fixture.h"
#include "tools/mkii/operations.h"

namespace mkii {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using sim::FaultRule;
using sim::TargetMemory;

constexpr uint32_t kFlashSize = 128 * 1024;
// Longest any operation may take under one fault: a matching read's 5 s budget and the
// 5 s wait for a break event, with room for the rest of the operation.
constexpr auto kOperationBound = 15s;

Bytes Image() {
  Bytes bytes(kFlashSize);
  for (uint32_t i = 0; i < kFlashSize; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  return bytes;
}

enum class Operation {
  MkiiProgram,
  MkiiIspProgram,
  MkiiProgramWithoutJtag,  // an ATmega328P, found over ISP when JTAG gives no ID
  MkiiVerify,
  Connect,
  RunAndStop,
  DebugWireRunAndStop,  // an ATmega328P through the GDB server's debugWIRE table
  ToolWindowProgram,
};
constexpr uint32_t kWithoutJtagFlashSize = 32 * 1024;
enum class Fault { Unplug, LateReply, EventFirst, FailureCode, FailedWrite, DroppedReply, SlowInside, SlowPast };

const char* Name(Operation operation) {
  switch (operation) {
    case Operation::MkiiProgram:
      return "MkiiProgram";
    case Operation::MkiiIspProgram:
      return "MkiiIspProgram";
    case Operation::MkiiProgramWithoutJtag:
      return "MkiiProgramWithoutJtag";
    case Operation::MkiiVerify:
      return "MkiiVerify";
    case Operation::Connect:
      return "Connect";
    case Operation::RunAndStop:
      return "RunAndStop";
    case Operation::DebugWireRunAndStop:
      return "DebugWireRunAndStop";
    case Operation::ToolWindowProgram:
      return "ToolWindowProgram";
  }
  return "";
}

const char* Name(Fault fault) {
  switch (fault) {
    case Fault::Unplug:
      return "Unplug";
    case Fault::LateReply:
      return "LateReply";
    case Fault::EventFirst:
      return "EventFirst";
    case Fault::FailureCode:
      return "FailureCode";
    case Fault::FailedWrite:
      return "FailedWrite";
    case Fault::DroppedReply:
      return "DroppedReply";
    case Fault::SlowInside:
      return "SlowInside";
    case Fault::SlowPast:
      return "SlowPast";
  }
  return "";
}

// Faults that cost a time-out per cell run only in the default build (a failed write costs
// mkii's operations about a second each).
[[maybe_unused]] bool Slow(Fault fault) {
  return fault == Fault::FailedWrite || fault == Fault::DroppedReply || fault == Fault::SlowInside ||
         fault == Fault::SlowPast;
}

// Commands whose reply is taken by one read of the reply's size (the others skip stray frames).
bool SingleRead(uint8_t code) {
  const std::set<uint8_t> single = {0x00, 0x02, 0x03, 0x04, 0x05, 0x0C, 0x13, 0x15, 0x2F};
  return single.contains(code);
}

struct Cell {
  Operation operation;
  Fault fault;
};

class StackUnderFaults : public testing::SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    devNull_.reset(std::fopen("/dev/null", "w"));
    image_.Place(0, image_bytes_);
    withoutJtagImage_.Place(0, std::span(image_bytes_).first(kWithoutJtagFlashSize));
  }

  void TearDown() override {
    LeaveProgrammingMode();
    SimulatorTest::TearDown();
  }

  // What each operation needs first, done without faults.
  void Prepare(Operation operation) {
    auto& target = emulator().Target();
    switch (operation) {
      case Operation::MkiiProgram:
      case Operation::MkiiIspProgram:
      case Operation::ToolWindowProgram:
        target.Write(TargetMemory::Flash, 0, Bytes(kFlashSize, 0xFF));
        break;
      case Operation::MkiiProgramWithoutJtag:
        if (emulator().Profile().Has(kInterfaceJtag)) {
          sim::EmulatorOptions options;
          options.profile = FindDeviceProfile("ATmega328P");
          bench().Reset(options);
        }
        emulator().Target().Write(TargetMemory::Flash, 0, Bytes(kWithoutJtagFlashSize, 0xFF));
        break;
      case Operation::MkiiVerify:
        target.Write(TargetMemory::Flash, 0, image_bytes_);
        break;
      case Operation::Connect:
        break;
      case Operation::RunAndStop:
        ConnectOrFail();
        break;
      case Operation::DebugWireRunAndStop:
        ConnectOverDebugWire();
        break;
    }
  }

  // DWEN programmed and the power cycled since: the part answers on debugWIRE.
  void ConnectOverDebugWire() {
    const DeviceProfile& part = *FindDeviceProfile("ATmega328P");
    if (emulator().Profile().name != part.name) {
      sim::EmulatorOptions options;
      options.profile = &part;
      bench().Reset(options);
      emulator().Target().WriteByte(TargetMemory::Fuses, 1, 0x99);
      ASSERT_TRUE(emulator().CycleTargetPower());
    }
    debugWire_.HostWindow = reports_.window();
    FillDebugWireTable(debugWire_);
    const auto block = BuildDeviceDescriptorBlock(part);
    ASSERT_EQ(debugWire_.Connect(block.data()), 0);
  }

  bool Run(Operation operation) {
    switch (operation) {
      case Operation::MkiiProgram:
        return Mkii([&](const cli::OperationContext& context) {
          cli::ProgramPlan plan;
          plan.flash = cli::ProgramPlan::File{image_, "image.hex"};
          cli::ProgramTarget(context, plan);
        });
      case Operation::MkiiIspProgram: {
        SessionRequest isp;
        isp.via = ProgrammingInterface::Isp;
        return Mkii(
            [&](const cli::OperationContext& context) {
              cli::ProgramPlan plan;
              plan.flash = cli::ProgramPlan::File{image_, "image.hex"};
              cli::ProgramTarget(context, plan);
            },
            isp);
      }
      case Operation::MkiiProgramWithoutJtag:
        return Mkii([&](const cli::OperationContext& context) {
          cli::ProgramPlan plan;
          plan.flash = cli::ProgramPlan::File{withoutJtagImage_, "image.hex"};
          cli::ProgramTarget(context, plan);
        });
      case Operation::MkiiVerify:
        return Mkii([&](const cli::OperationContext& context) {
          cli::VerifyTarget(context, image_, "image.hex", ImageMemory::Flash);
        });
      case Operation::Connect: {
        const auto block = Descriptor();
        return agent().Connect(block.data()) == 0;
      }
      case Operation::RunAndStop:
        return RunAndStop(agent());
      case Operation::DebugWireRunAndStop:
        return RunAndStop(debugWire_);
      case Operation::ToolWindowProgram:
        return ToolWindowProgram();
    }
    return false;
  }

  // What a reported success promises about the chip.
  bool ChipAsPromised(Operation operation) {
    switch (operation) {
      case Operation::MkiiProgram:
      case Operation::MkiiIspProgram:
      case Operation::ToolWindowProgram:
        return emulator().Target().Read(TargetMemory::Flash, 0, kFlashSize) == image_bytes_;
      case Operation::MkiiProgramWithoutJtag:
        return emulator().Target().Read(TargetMemory::Flash, 0, kWithoutJtagFlashSize) ==
               Bytes(image_bytes_.begin(), image_bytes_.begin() + kWithoutJtagFlashSize);
      case Operation::MkiiVerify:
        return true;  // checked by making the chip differ (see RunCell)
      case Operation::Connect:
        return emulator().SignedOn() && emulator().DeviceDescriptor() == Descriptor();
      case Operation::RunAndStop:
      case Operation::DebugWireRunAndStop:
        return emulator().McuState() == sim::kMcuStopped && GetTargetRunState() == kTargetStopped;
    }
    return false;
  }

  // The commands of one healthy run, in order.
  std::vector<sim::LoggedCommand> HealthyCommands(Operation operation) {
    Prepare(operation);
    emulator().ClearLog();
    EXPECT_TRUE(Run(operation)) << Name(operation) << " fails without a fault";
    auto log = Commands();
    Recover(operation);
    return log;
  }

  // The fault gone: rules cleared, the emulator plugged in again.
  void Recover(Operation operation) {
    emulator().ClearFaultRules();
    if (bench().IsPlugged(0)) return;
    // mkii opens a link of its own for each run.
    if (operation == Operation::MkiiProgram || operation == Operation::MkiiIspProgram ||
        operation == Operation::MkiiProgramWithoutJtag || operation == Operation::MkiiVerify) {
      return bench().Replug(0);
    }
    // The link the agent keeps hears of the detach and of the new attach from the backend's
    // thread: it has seen both before the fault counts as gone.
    EmulatorDevice* link = GetEmulatorDevice();
    WaitFor([&] { return !link->IsReady(); });
    bench().Replug(0);
    WaitFor([&] { return link->IsReady(); });
  }

  // The rules of one fault, one list per cell of it.
  std::vector<std::pair<std::string, FaultRule>> CellsOf(Fault fault, const std::vector<sim::LoggedCommand>& log) {
    std::vector<std::pair<std::string, FaultRule>> cells;
    const int count = static_cast<int>(log.size());
    std::set<int> phases = {0, count / 4, count / 2, 3 * count / 4, count - 1};
    const auto atPhases = [&](const char* what, const std::function<FaultRule()>& make) {
      for (int phase : phases)
        cells.emplace_back(std::string(what) + " at command " + std::to_string(phase), make().After(phase));
    };
    // The first command of each kind, single reads and matching reads.
    std::vector<uint8_t> codes;
    for (const auto& command : log) {
      if (std::find(codes.begin(), codes.end(), command.Code()) == codes.end()) codes.push_back(command.Code());
    }
    const auto firstOf = [&](bool single) {
      for (uint8_t code : codes) {
        if (SingleRead(code) == single) return std::optional<uint8_t>(code);
      }
      return std::optional<uint8_t>();
    };
    const auto delayed = [&](std::chrono::milliseconds single, std::chrono::milliseconds matching) {
      if (auto code = firstOf(true))
        cells.emplace_back("single read delayed", FaultRule::DelayReply(single).OnCommand(*code));
      if (auto code = firstOf(false)) {
        cells.emplace_back("matching read delayed", FaultRule::DelayReply(matching).OnCommand(*code));
      }
    };
    switch (fault) {
      case Fault::Unplug:
        atPhases("unplug", FaultRule::Unplug);
        break;
      case Fault::LateReply:
        atPhases("late reply", [] { return FaultRule::LateReplyFirst(); });
        break;
      case Fault::EventFirst:
        atPhases("event first", [] { return FaultRule::EventFirst(); });
        break;
      case Fault::DroppedReply:
        atPhases("dropped reply", FaultRule::DropReply);
        break;
      case Fault::FailedWrite:
        // The backend's I/O error and a write that timed out, at alternate phases.
        for (bool timedOut = false; int phase : phases) {
          cells.emplace_back(
              std::string(timedOut ? "timed-out" : "failed") + " write at command " + std::to_string(phase),
              FaultRule::FailWrite(timedOut ? usb::kTimeout : 0).After(phase));
          timedOut = !timedOut;
        }
        break;
      case Fault::FailureCode:
        for (uint8_t code : codes) {
          cells.emplace_back("failure code on command " + std::to_string(code),
                             FaultRule::RespondWith(sim::kRspFailed).OnCommand(code));
        }
        break;
      case Fault::SlowInside:
        delayed(900ms, 1900ms);  // single reads wait 1 s; a matching read 2 s per read
        break;
      case Fault::SlowPast:
        delayed(1100ms, 5100ms);  // past a single read, and past a matching read's 5 s budget
        break;
    }
    return cells;
  }

  void RunCell(const Cell& cell, const std::string& name, FaultRule rule) {
    SCOPED_TRACE(std::string(Name(cell.operation)) + ", " + name);
    Prepare(cell.operation);
    if (cell.operation == Operation::MkiiVerify) {
      // Differs in its very last byte: a verify that reports success has not read everything.
      emulator().Target().WriteByte(TargetMemory::Flash, kFlashSize - 1, static_cast<uint8_t>(~image_bytes_.back()));
    }
    emulator().AddFaultRule(std::move(rule));
    const auto start = std::chrono::steady_clock::now();
    const bool succeeded = Run(cell.operation);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kOperationBound) << "no hang";
    if (cell.operation == Operation::MkiiVerify) {
      EXPECT_FALSE(succeeded) << "a differing chip verified";
    }
    if (succeeded) {
      EXPECT_TRUE(ChipAsPromised(cell.operation)) << "success reported with the chip not as promised";
    }

    Recover(cell.operation);
    std::this_thread::sleep_for(cell.fault == Fault::SlowPast ? 200ms : 0ms);  // the late reply has come
    if (emulator().McuState() != sim::kMcuStopped) {
      // A stop or a leave of programming mode that failed: the next Connect stops the target.
      EXPECT_FALSE(succeeded);
      RecordProperty("left_running", name);
    }
    Prepare(cell.operation);
    EXPECT_TRUE(Run(cell.operation)) << "the next operation after the fault";
    EXPECT_TRUE(ChipAsPromised(cell.operation)) << "after the next operation";
    Recover(cell.operation);
    LeaveProgrammingMode();
  }

  static void WaitFor(const std::function<bool()>& done) {
    for (int wait = 0; wait < 500 && !done(); ++wait) std::this_thread::sleep_for(1ms);
  }

  bool Mkii(const std::function<void(const cli::OperationContext&)>& operation, const SessionRequest& request = {}) {
    cli::Output output(devNull_.get(), {false, true});
    cli::HostReports reports;
    try {
      ProgrammingSession session(request);
      operation({session, output, reports, false, true});
      session.Close();
      return true;
    } catch (const CliError& error) {
      mkiiError_ = error.what();
      return false;
    }
  }

  // Run on this thread (it takes the report lines); the stop request from another once the
  // target runs.
  bool RunAndStop(const DebugAgentTable& table) {
    std::atomic<bool> done{false};
    auto stop = std::async(std::launch::async, [&] {
      while (!done) {
        if (TargetIsRunning()) return table.TargetControl(1, 1, 0);
        std::this_thread::sleep_for(1ms);
      }
      return 0;
    });
    const int32_t result = table.Run(0);
    done = true;
    const int32_t stopped = stop.get();
    return result == 0 && stopped != 0;
  }

  // The tool window's flash program: the host connects, the page enters programming mode,
  // the worker writes the image while the window waits, the page leaves programming mode.
  bool ToolWindowProgram() {
    const auto block = Descriptor();
    if (agent().Connect(block.data()) != 0 || EnterProgrammingMode() != 0) return false;
    MemoryChain chain;
    for (uint32_t address = 0; address < kFlashSize; address += 256) {
      chain.Append(kMemoryFlash, address, std::span(image_bytes_).subspan(address, 256));
    }
    WorkerJob job;
    job.kind = JobKind::ProgramFlash;
    job.chain = chain.First();
    job.doneEvent = std::make_shared<ManualResetEvent>();
    {
      WorkerThread worker = StartWorker(job);
      while (job.doneEvent->Wait(kWaitStep) != WaitResult::Signalled) PumpThreadMessages();
    }
    const bool left = LeaveProgrammingMode() == 0;
    return job.result == 0 && left;
  }

  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, FileCloser> devNull_;
  const Bytes image_bytes_ = Image();
  MemoryImage image_;
  MemoryImage withoutJtagImage_;
  DebugAgentTable debugWire_{};

  std::string mkiiError_;  // the last mkii run's error
};

class FaultMatrix : public StackUnderFaults, public ::testing::WithParamInterface<Cell> {};

TEST_P(FaultMatrix, FailsSafelyAndTheNextOperationSucceeds) {
  const Cell cell = GetParam();
#ifndef MKII_SLOW_FAULT_CELLS
  if (Slow(cell.fault)) GTEST_SKIP() << "time-out cells run in the default build only";
#endif
  const auto log = HealthyCommands(cell.operation);
  ASSERT_FALSE(log.empty());
  const auto cells = CellsOf(cell.fault, log);
  RecordProperty("cells", static_cast<int>(cells.size()));
  for (auto& [name, rule] : cells) RunCell(cell, name, rule);
}

// A page write that goes wrong once the chip is erased: no success, and mkii's message says
// what the chip holds (the pages it names written hold the image, the rest is erased); the
// tool window's reads after the failed job show the chip, not a cache.
struct PageWriteFault {
  const char* name;
  FaultRule (*make)();
};
constexpr PageWriteFault kPageWriteFaults[] = {
    {"Dropped", FaultRule::DropReply},
    {"Refused", [] { return FaultRule::RespondWith(sim::kRspFailed); }},
    {"FailedWrite", [] { return FaultRule::FailWrite(); }},
    {"Unplugged", FaultRule::Unplug},
    {"Replugged", FaultRule::UnplugAndReplug},
    {"PowerCycled", FaultRule::PowerCycle},
};

struct PageWriteCell {
  Operation operation;
  PageWriteFault fault;
};

class PageWriteFaultAfterTheErase : public StackUnderFaults, public ::testing::WithParamInterface<PageWriteCell> {
 protected:
  // mkii's "pages 0-N written" (or "page N written") and "page M may have been written".
  void ExpectMkiiMessageTrue() {
    SCOPED_TRACE(mkiiError_);
    EXPECT_THAT(mkiiError_, ::testing::HasSubstr("flash partly programmed"));
    std::smatch match;
    int64_t written = -1;
    if (std::regex_search(mkiiError_, match, std::regex("pages? (?:[0-9]+-)?([0-9]+) written"))) {
      written = std::stoll(match[1]);
    }
    int64_t maybe = -1;
    if (std::regex_search(mkiiError_, match, std::regex("page ([0-9]+) may have been written"))) {
      maybe = std::stoll(match[1]);
    }
    const Bytes chip = emulator().Target().Read(TargetMemory::Flash, 0, kFlashSize);
    for (int64_t page = 0; page < kFlashSize / 256; ++page) {
      const auto at = chip.begin() + page * 256;
      if (page <= written) {
        EXPECT_TRUE(std::equal(at, at + 256, image_bytes_.begin() + page * 256)) << "page " << page << " not written";
      } else if (page != maybe) {
        EXPECT_TRUE(std::all_of(at, at + 256, [](uint8_t b) { return b == 0xFF; })) << "page " << page << " not erased";
      }
    }
  }

  void ExpectReadsShowTheChip() {
    const Bytes chip = emulator().Target().Read(TargetMemory::Flash, 0, kFlashSize);
    for (uint32_t address = 0; address < kFlashSize; address += 64 * 256) {
      Bytes read(256);
      MemoryRequest request{kMemoryFlash, address, read.data(), 256, nullptr};
      if (agent().ReadMemory(&request) != 0) continue;  // the emulator gone: nothing to show
      EXPECT_TRUE(std::equal(read.begin(), read.end(), chip.begin() + address)) << "a stale read at " << address;
    }
  }
};

TEST_P(PageWriteFaultAfterTheErase, FailsSayingWhatTheChipHolds) {
  const Operation operation = GetParam().operation;
  const auto log = HealthyCommands(operation);
  const auto writes =
      static_cast<int>(std::ranges::count_if(log, [](const auto& command) { return command.Code() == 0x04; }));
  ASSERT_GT(writes, 12);
  for (const int skip : {6, writes / 2, writes - 1}) {
    SCOPED_TRACE(std::string(GetParam().fault.name) + " at write " + std::to_string(skip));
    Prepare(operation);
    mkiiError_.clear();
    emulator().AddFaultRule(GetParam().fault.make().OnCommand(0x04).After(skip));
    const bool succeeded = Run(operation);
    EXPECT_FALSE(succeeded) << "a success after a failed page write";
    if (operation == Operation::MkiiProgram) {
      ExpectMkiiMessageTrue();
    } else if (bench().IsPlugged(0)) {
      ExpectReadsShowTheChip();
    }
    Recover(operation);
    LeaveProgrammingMode();
  }
}

std::vector<PageWriteCell> PageWriteCells() {
  std::vector<PageWriteCell> cells;
  for (Operation operation : {Operation::MkiiProgram, Operation::ToolWindowProgram}) {
    for (const PageWriteFault& fault : kPageWriteFaults) cells.push_back({operation, fault});
  }
  return cells;
}

INSTANTIATE_TEST_SUITE_P(Stack, PageWriteFaultAfterTheErase, ::testing::ValuesIn(PageWriteCells()),
                         [](const ::testing::TestParamInfo<PageWriteCell>& test) {
                           return std::string(Name(test.param.operation)) + "_" + test.param.fault.name;
                         });

std::vector<Cell> AllCells() {
  std::vector<Cell> cells;
  for (Operation operation :
       {Operation::MkiiProgram, Operation::MkiiIspProgram, Operation::MkiiProgramWithoutJtag, Operation::MkiiVerify,
        Operation::Connect, Operation::RunAndStop, Operation::DebugWireRunAndStop, Operation::ToolWindowProgram}) {
    for (Fault fault : {Fault::Unplug, Fault::LateReply, Fault::EventFirst, Fault::FailureCode, Fault::FailedWrite,
                        Fault::DroppedReply, Fault::SlowInside, Fault::SlowPast}) {
      cells.push_back({operation, fault});
    }
  }
  return cells;
}

INSTANTIATE_TEST_SUITE_P(Stack, FaultMatrix, ::testing::ValuesIn(AllCells()),
                         [](const ::testing::TestParamInfo<Cell>& test) {
                           return std::string(Name(test.param.operation)) + "_" + Name(test.param.fault);
                         });

}  // namespace
}  // namespace mkii
