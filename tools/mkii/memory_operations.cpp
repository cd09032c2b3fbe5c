// SPDX-License-Identifier: GPL-3.0-or-later
// Erase, program, verify and read: the programming worker moves the data, as for the tool
// window, one page per job so that progress can be shown and Ctrl-C taken between pages.
// The jobs run on the calling thread: a thread per page bought nothing but its start-up.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <sstream>

#include "agent/callbacks.h"
#include "commands/memory.h"
#include "commands/programming_mode.h"
#include "devices/fuse_bits.h"
#include "platform/thread.h"
#include "programming/cli_error.h"
#include "programming/hex_file.h"
#include "programming/programming_worker.h"
#include "programming/target_access.h"
#include "programming/text.h"
#include "sim/chip/target_model.h"
#include "sim/emulator/bench.h"
#include "tools/mkii/interrupt.h"
#include "tools/mkii/operations.h"
#include "tools/mkii/progress.h"

namespace mkii::cli {
namespace {

// One page per programming job: a failure names its page, and Ctrl-C stops at a page
// boundary. A verify job takes the pages one ISP read can (256 bytes): small pages cost an
// exchange each otherwise, and a verify changes nothing a stop could leave half done.
constexpr uint32_t kPagesPerJob = 1;
constexpr uint32_t kVerifyBytesPerJob = 256;

struct Memory {
  const char* name;  // "flash" or "EEPROM"
  uint32_t type;
  uint32_t pageSize;
  uint32_t size;
  JobKind program;
  JobKind verify;
};

Memory MemoryOf(const DeviceProfile& part, ImageMemory memory) {
  if (memory == ImageMemory::Flash) {
    return {"flash", kMemoryFlash, part.flashPageSize, part.flashSize, JobKind::ProgramFlash, JobKind::VerifyFlash};
  }
  return {"EEPROM", kMemoryEeprom, part.eepromPageSize, part.eepromSize, JobKind::ProgramEeprom, JobKind::VerifyEeprom};
}

class Stopwatch {
 public:
  double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::string Capitalised(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

void CheckFits(const MemoryImage& image, const Memory& memory, const std::string& path, const DeviceProfile& part) {
  if (image.End() <= memory.size) return;
  uint32_t first = memory.size;
  while (!image.ByteAt(first)) ++first;  // End() says there is one
  throw UsageError(Format("%s: data at 0x%05X lies beyond the %u-byte %s of the %s", path.c_str(), first, memory.size,
                          memory.name, std::string(part.name).c_str()));
}

std::string PageText(const Memory& memory, uint32_t address) {
  return Format("%s page %u (0x%05X)", memory.name, address / memory.pageSize, address);
}

// The pages a run has written so far, for what the chip holds after it stopped.
class WrittenPages {
 public:
  WrittenPages(const Memory& memory, bool erased) : memory_(memory), erased_(erased) {}
  void Add(uint32_t page) {
    if (!first_) first_ = page;
    last_ = page;
  }
  // "flash partly programmed: pages 0-99 written, the rest erased"; maybe: a page whose write
  // may have been carried out, its reply lost ("page 100 may have been written").
  std::string State(std::optional<uint32_t> maybe = std::nullopt) const {
    const std::string rest = erased_ ? ", the rest erased" : "";
    const std::string uncertain = maybe ? Format(", page %u may have been written", *maybe) : "";
    if (!first_) {
      if (maybe) return std::string(memory_.name) + " partly programmed: " + uncertain.substr(2) + rest;
      return std::string(memory_.name) + (erased_ ? " erased, nothing programmed" : " unchanged");
    }
    const std::string pages = *first_ == last_ ? Format("page %u", last_) : Format("pages %u-%u", *first_, last_);
    return std::string(memory_.name) + " partly programmed: " + pages + " written" + uncertain + rest;
  }

 private:
  const Memory& memory_;
  bool erased_;
  std::optional<uint32_t> first_;
  uint32_t last_ = 0;
};

// After a verify job failed: the first byte that differs, or a read that failed, ends the run.
void ExplainVerifyFailure(const ProgrammingSession& session, const MemoryRequest* chain, const Memory& memory,
                          Json& record, AgentStatus status) {
  std::vector<uint8_t> target;
  for (const MemoryRequest* request = chain; request; request = request->next) {
    target.assign(request->length, 0);
    if (const AgentStatus readStatus = ReadTargetMemory(session, request->type, request->address, target);
        readStatus != kStatusOk) {
      throw TargetError("reading " + PageText(memory, request->address) + " " + DescribeStatus(readStatus));
    }
    const auto [file, found] = std::ranges::mismatch(std::span(request->buffer, request->length), target);
    if (found == target.end()) continue;
    const auto address = static_cast<uint32_t>(request->address + (found - target.begin()));
    record.Set("mismatch", Json::Object().Set("address", address).Set("expected", *file).Set("found", *found));
    throw TargetError(Format("verify failed: %s differs at 0x%05X: the file has 0x%02X, the target 0x%02X", memory.name,
                             address, *file, *found));
  }
  throw TargetError("verifying " + PageText(memory, chain->address) + " " + DescribeStatus(status));
}

// What the chip holds, given the page whose job is under way (none: between pages).
using ChipState = std::function<std::string(std::optional<uint32_t> pageUnderWay)>;

// Runs one worker job per page, with progress between the jobs. Ctrl-C ends the run between
// pages (stateAt says what the chip then holds, and during a page what a quit leaves); a
// failed job ends it through onFailure.
template <typename OnDone, typename OnFailure>
void RunPages(const OperationContext& context, const MemoryImage& image, const Memory& memory, std::string_view verb,
              JobKind kind, const ChipState& stateAt, OnDone onDone, OnFailure onFailure) {
  const bool verify = kind == memory.verify;
  const uint32_t pagesPerJob = verify ? std::max(kPagesPerJob, kVerifyBytesPerJob / memory.pageSize) : kPagesPerJob;
  std::vector<ImageBatch> batches = PageBatches(image, memory.type, memory.pageSize, pagesPerJob);
  const std::string label = Capitalised(std::string(verb) + " " + memory.name);
  size_t pages = 0;
  for (const ImageBatch& batch : batches) {
    for (const MemoryRequest* request = batch.chain.First(); request; request = request->next) ++pages;
  }
  context.output.Step(Format("%s: %zu pages", label.c_str(), pages));
  Progress progress(stderr, context.output.Progress(), label, image.ByteCount());
  uint64_t done = 0;
  for (ImageBatch& batch : batches) {
    if (InterruptRequested()) progress.Finish(false);
    StopIfInterrupted(stateAt(std::nullopt));
    WorkerJob job;
    job.chain = batch.chain.First();
    job.kind = kind;
    SetQuitState(stateAt(job.chain->address / memory.pageSize));
    const AgentStatus status = RunTargetJob(context.session, job, [&] { progress.Update(done); });
    if (status != kStatusOk) {
      progress.Finish(false);
      onFailure(job, status);
    }
    onDone(job.chain->address / memory.pageSize);
    done += batch.bytes;
    progress.Update(done);
  }
  progress.Finish();
}

void ProgramPages(const OperationContext& context, const MemoryImage& image, const Memory& memory, bool erased) {
  WrittenPages written(memory, erased);
  const auto state = [&](std::optional<uint32_t> underWay) { return written.State(underWay); };
  RunPages(
      context, image, memory, "programming", memory.program, state, [&](uint32_t page) { written.Add(page); },
      [&](const WorkerJob& job, AgentStatus status) {
        const uint32_t page = job.chain->address / memory.pageSize;
        const bool maybe = WriteMayHaveHappened(status, context.session.Interface());
        throw TargetError("programming " + PageText(memory, job.chain->address) + " " + DescribeStatus(status) + "; " +
                          written.State(maybe ? std::optional(page) : std::nullopt) +
                          (maybe ? "; mkii verify with the file shows what the chip holds" : ""));
      });
}

Json& ImageRecord(const OperationContext& context, const char* operation, const Memory& memory, const std::string& path,
                  const MemoryImage& image) {
  return context.output.Operation(operation)
      .Set("memory", memory.name)
      .Set("file", path)
      .Set("bytes", image.ByteCount());
}

// chipState: what the chip holds, should Ctrl-C stop the verify.
void Verify(const OperationContext& context, const MemoryImage& image, const std::string& path, const Memory& memory,
            const std::string& chipState) {
  context.reports.Discard();
  Json& record = ImageRecord(context, "verify", memory, path, image);
  const Stopwatch stopwatch;
  RunPages(
      context, image, memory, "verifying", memory.verify,
      [&](std::optional<uint32_t>) { return "verify not finished; " + chipState; }, [](uint32_t) {},
      [&](const WorkerJob& job, AgentStatus status) {
        ExplainVerifyFailure(context.session, job.chain, memory, record, status);
      });
  record.Set("ok", true).Set("seconds", stopwatch.Seconds());
  context.output.Line(Format("Verified %llu bytes of %s against %s: OK (%.2f s)",
                             static_cast<unsigned long long>(image.ByteCount()), memory.name, path.c_str(),
                             stopwatch.Seconds()));
}

int LockMode(uint8_t lock) { return (lock & 0x03) == 0 ? 3 : 2; }

// Lock mode 3 makes the part answer reads with bytes that are not its contents; mode 2 stops
// programming only, so its contents still read and verify.
void RefuseReadProtected(const OperationContext& context, const char* operation) {
  const uint8_t lock = ReadLockByte(context.session);
  if (!LockBlocksVerification(context.session.Part(), lock)) return;
  throw TargetError(
      Format("cannot %s: the %s is read-protected (lock byte 0x%02X, lock mode 3), so it would give "
             "0xFF instead of its contents; only a chip erase (mkii erase) removes the lock, with the "
             "flash",
             operation, std::string(context.session.Part().name).c_str(), lock));
}

// Without an erase first, lock modes 2 and 3 would let every page write pass unheeded and
// only the verify would notice.
void RefuseLocked(const OperationContext& context) {
  const uint8_t lock = ReadLockByte(context.session);
  if (!LockBlocksProgramming(context.session.Part(), lock)) return;
  throw TargetError(
      Format("cannot program: the lock byte of the %s is 0x%02X (lock mode %d), which stops flash and "
             "EEPROM programming until a chip erase; program without --no-erase, or erase first (mkii "
             "erase)",
             std::string(context.session.Part().name).c_str(), lock, LockMode(lock)));
}

void ProgramMemory(const OperationContext& context, const ProgramPlan::File& file, ImageMemory kind, bool erased,
                   bool verify) {
  const Memory memory = MemoryOf(context.session.Part(), kind);
  context.reports.Discard();
  Json& record = ImageRecord(context, "program", memory, file.path, file.image);
  if (context.dryRun) {
    record.Set("ok", true).Set("dry_run", true);
    const std::vector<ImageSegment> segments = file.image.Segments();
    context.output.Line(Format("Would program %llu bytes of %s (%u bytes) from %s, at 0x%05X to 0x%05X%s",
                               static_cast<unsigned long long>(file.image.ByteCount()), memory.name, memory.size,
                               file.path.c_str(), segments.empty() ? 0u : segments.front().address,
                               static_cast<unsigned>(file.image.End() - 1), verify ? ", then verify it" : ""));
    return;
  }
  const Stopwatch stopwatch;
  ProgramPages(context, file.image, memory, erased);
  record.Set("ok", true).Set("seconds", stopwatch.Seconds());
  context.output.Line(Format("Programmed %llu bytes of %s from %s: OK (%.2f s)",
                             static_cast<unsigned long long>(file.image.ByteCount()), memory.name, file.path.c_str(),
                             stopwatch.Seconds()));
  if (verify) Verify(context, file.image, file.path, memory, std::string(memory.name) + " programmed");
}

// Says so when the erase before the flash also clears an EEPROM this run leaves alone.
void NoteEepromErase(const OperationContext& context, const ProgramPlan& plan) {
  if (plan.eeprom) return;
  const DeviceProfile& part = context.session.Part();
  const std::vector<uint8_t> fuses = ReadFuseBytes(context.session);
  if (FuseFieldProgrammed(part, "EESAVE", fuses)) return;  // the erase keeps the EEPROM
  context.output.Note(
      "the chip erase also erases the EEPROM (EESAVE is unprogrammed), and this run does not program it");
}

// The whole memory, page by page, so a failure names its page and Ctrl-C stops between pages.
std::vector<uint8_t> ReadWhole(const OperationContext& context, const Memory& memory, const std::string& path) {
  std::vector<uint8_t> bytes(memory.size);
  const std::string label = Capitalised("reading " + std::string(memory.name));
  context.output.Step(Format("%s: %u pages", label.c_str(), memory.size / memory.pageSize));
  Progress progress(stderr, context.output.Progress(), label, memory.size);
  for (uint32_t address = 0; address < memory.size; address += memory.pageSize) {
    if (InterruptRequested()) progress.Finish(false);
    StopIfInterrupted("nothing was written to " + path);
    SetQuitState("the chip unchanged; nothing was written to " + path);
    const uint32_t length = std::min(memory.pageSize, memory.size - address);
    if (const AgentStatus status =
            ReadTargetMemory(context.session, memory.type, address, std::span(bytes).subspan(address, length));
        status != kStatusOk) {
      progress.Finish(false);
      throw TargetError("reading " + PageText(memory, address) + " " + DescribeStatus(status));
    }
    progress.Update(address + length);
    PumpThreadMessages();
  }
  progress.Finish();
  return bytes;
}

}  // namespace

std::string EncodeImageFile(FileFormat format, std::span<const uint8_t> bytes) {
  if (format == FileFormat::Binary) return std::string(bytes.begin(), bytes.end());
  std::ostringstream text;
  HexWriter writer(text);
  writer.WriteBlock(0, bytes);
  text << kHexEndOfFileLine << "\r\n";
  return text.str();
}

void EraseTarget(const OperationContext& context) {
  context.reports.Discard();
  Json& record = context.output.Operation("erase");
  if (context.dryRun) {
    record.Set("ok", true).Set("dry_run", true);
    context.output.Line("Would erase the " + std::string(context.session.Part().name) +
                        " (flash, EEPROM unless EESAVE, lock bits)");
    return;
  }
  const Stopwatch stopwatch;
  context.output.Step("erasing the chip");
  SetQuitState("the chip may have been erased");
  const AgentStatus status = EraseTargetChip(context.session);
  if (status != kStatusOk) {
    // A lost reply: the erase may well have been carried out.
    throw TargetError(
        "erasing the chip " + DescribeStatus(status) +
        (WriteMayHaveHappened(status) ? "; the chip may have been erased (mkii verify shows what it holds)" : ""));
  }
  record.Set("ok", true).Set("seconds", stopwatch.Seconds());
  context.output.Line(
      Format("Erased the %s: OK (%.2f s)", std::string(context.session.Part().name).c_str(), stopwatch.Seconds()));
}

void ResetAndRunTarget(const OperationContext& context) {
  context.reports.Discard();
  Json& record = context.output.Operation("reset");
  context.session.ResetAndRun();
  record.Set("ok", true);
  const std::string part(context.session.Part().name);
  std::string memoryOnly;
  if (context.simulated) {
    sim::SimulatedEmulator& emulator = sim::Bench::Instance().Emulator();
    if (!emulator.Target().ExecutesCode()) {
      memoryOnly = std::string(", but the simulated target is memory only (") +
                   sim::MemoryOnlyReason(emulator.Profile()) + "): it runs no code";
    }
  }
  // The simulated target runs only inside the process that simulates it, which ends now.
  context.output.Line(context.simulated
                          ? "Reset the simulated " + part + " and started it: OK" + memoryOnly +
                                "; it stops as this process ends (mkii --sim run runs a program until it exits, mkii "
                                "--sim gdbserver --serial stdout shows its output)"
                          : "Reset the " + part + " and let it run: OK");
}

void ProgramTarget(const OperationContext& context, const ProgramPlan& plan) {
  const DeviceProfile& part = context.session.Part();
  if (plan.flash) CheckFits(plan.flash->image, MemoryOf(part, ImageMemory::Flash), plan.flash->path, part);
  if (plan.eeprom) CheckFits(plan.eeprom->image, MemoryOf(part, ImageMemory::Eeprom), plan.eeprom->path, part);
  const bool erase = plan.erase && plan.flash;
  if (!erase && (plan.flash || plan.eeprom)) RefuseLocked(context);
  // Every value passes the guard before anything changes on the chip.
  if (plan.fuses) CheckFuseWrite(context, *plan.fuses, erase, plan.fusesSource);
  const uint8_t lock = plan.lock ? WithUnusedLockBits(context.output, *plan.lock) : part.lockByte;
  if (plan.lock) CheckLockWrite(context, lock, erase, plan.fuses);
  if (erase) {
    NoteEepromErase(context, plan);
    StopIfInterrupted("nothing was changed");
    EraseTarget(context);
  }
  // The fuses before the memories, as a boot loader's clock and boot section want them.
  SetQuitState(std::string(erase ? "the chip erased" : "nothing else changed") +
               "; the fuses may have been written; flash, EEPROM and lock byte unchanged");
  if (plan.fuses) ApplyFuses(context, *plan.fuses);
  StopIfInterrupted(plan.fuses ? "the fuses programmed; flash, EEPROM and lock byte unchanged"
                               : (erase ? "the chip was erased" : "nothing was changed"));
  if (plan.flash) ProgramMemory(context, *plan.flash, ImageMemory::Flash, erase, plan.verify);
  StopIfInterrupted(plan.flash ? "flash programmed; EEPROM and lock byte unchanged" : "nothing was changed");
  if (plan.eeprom) ProgramMemory(context, *plan.eeprom, ImageMemory::Eeprom, false, plan.verify);
  StopIfInterrupted("the memories and fuses programmed; lock byte unchanged");
  SetQuitState("the memories and fuses programmed; the lock byte may have been written");
  if (plan.lock) ApplyLock(context, lock);  // last: it may stop further programming
}

void VerifyTarget(const OperationContext& context, const MemoryImage& image, const std::string& path,
                  ImageMemory memory) {
  const Memory kind = MemoryOf(context.session.Part(), memory);
  CheckFits(image, kind, path, context.session.Part());
  RefuseReadProtected(context, "verify");
  Verify(context, image, path, kind, "nothing on the chip was changed");
}

void VerifyPlan(const OperationContext& context, const ProgramPlan& plan) {
  if (plan.flash) VerifyTarget(context, plan.flash->image, plan.flash->path, ImageMemory::Flash);
  if (plan.eeprom) VerifyTarget(context, plan.eeprom->image, plan.eeprom->path, ImageMemory::Eeprom);
  if (plan.fuses) VerifyFuses(context, *plan.fuses);
  if (plan.lock) VerifyLock(context, *plan.lock);
}

FileFormat OutputFormat(const std::string& path, const std::string& format) {
  if (format == "hex") return FileFormat::IntelHex;
  if (format == "bin") return FileFormat::Binary;
  if (!format.empty()) throw UsageError("--format " + format + ": hex or bin");
  if (path == "-") return FileFormat::IntelHex;
  const std::optional<FileFormat> named = FormatFromName(path);
  if (!named || *named == FileFormat::Elf) {
    throw UsageError(path +
                     ": can only read into Intel HEX (.hex, .eep, .ihx) or raw binary (.bin) files (or name "
                     "the format with --format hex|bin)");
  }
  return *named;
}

void ReadTarget(const OperationContext& context, const OutputFile& file, FileFormat format, ImageMemory memory) {
  context.reports.Discard();
  const Memory kind = MemoryOf(context.session.Part(), memory);
  Json& record = context.output.Operation("read").Set("memory", kind.name).Set("file", file.Name());
  const Stopwatch stopwatch;
  RefuseReadProtected(context, "read");
  const std::vector<uint8_t> bytes = ReadWhole(context, kind, file.Name());
  file.Write(EncodeImageFile(format, bytes));
  record.Set("bytes", bytes.size()).Set("ok", true).Set("seconds", stopwatch.Seconds());
  const std::string destination = file.IsStandardOutput() ? "to standard output" : "into " + file.Name();
  context.output.Line(Format("Read %zu bytes of %s %s: OK (%.2f s)", bytes.size(), kind.name, destination.c_str(),
                             stopwatch.Seconds()));
}

}  // namespace mkii::cli
