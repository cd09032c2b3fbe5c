// SPDX-License-Identifier: GPL-3.0-or-later
// Erase, program, verify and read: the programming worker moves the data, as for the tool
// window, one batch of pages per job so that progress can be shown between jobs.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <streambuf>

#include "agent/callbacks.h"
#include "commands/memory.h"
#include "commands/programming_mode.h"
#include "platform/thread.h"
#include "programming/hex_file.h"
#include "programming/programming_worker.h"
#include "tools/mkii/cli_error.h"
#include "tools/mkii/operations.h"
#include "tools/mkii/progress.h"
#include "tools/mkii/text.h"

namespace mkii::cli {
namespace {

// Pages per worker job: about 4 KiB of flash, a fraction of a second of programming.
constexpr uint32_t kPagesPerBatch = 16;
// The programming worker reads at most this much EEPROM.
constexpr uint32_t kLargestEepromRead = 4096;

struct Memory {
  const char* name;  // "flash" or "EEPROM"
  uint32_t type;
  uint32_t pageSize;
  uint32_t size;
  JobKind program;
  JobKind verify;
  JobKind read;
};

Memory MemoryOf(const DeviceProfile& part, ImageMemory memory) {
  if (memory == ImageMemory::Flash) {
    return {"flash",           kMemoryFlash,          part.flashPageSize,
            part.flashSize,    JobKind::ProgramFlash, JobKind::VerifyFlash,
            JobKind::ReadFlash};
  }
  return {"EEPROM",           kMemoryEeprom,          part.eepromPageSize,
          part.eepromSize,    JobKind::ProgramEeprom, JobKind::VerifyEeprom,
          JobKind::ReadEeprom};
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

// Runs one job on the worker's thread. Meanwhile this thread takes the report lines the
// worker sends to our host window, and calls tick every 100 ms.
AgentStatus RunJob(WorkerJob& job, const std::function<void()>& tick) {
  job.doneEvent = std::make_shared<ManualResetEvent>(false);
  job.result = kStatusFailed;
  {
    WorkerThread worker = StartWorker(job);
    while (job.doneEvent->Wait(kWaitStep) == WaitResult::TimedOut) {
      PumpThreadMessages();
      tick();
    }
  }
  PumpThreadMessages();
  return job.result;
}

void CheckFits(const MemoryImage& image, const Memory& memory, const std::string& path, const DeviceProfile& part) {
  if (image.End() <= memory.size) return;
  uint32_t first = memory.size;
  while (!image.ByteAt(first)) ++first;  // End() says there is one
  throw UsageError(Format("%s: data at 0x%05X lies beyond the %u-byte %s of the %s", path.c_str(), first, memory.size,
                          memory.name, std::string(part.name).c_str()));
}

std::vector<ImageBatch> BatchesOf(const MemoryImage& image, const Memory& memory) {
  return PageBatches(image, memory.type, memory.pageSize, kPagesPerBatch);
}

// After a verify job failed: the first byte that differs, or a read that failed, ends the run.
void ExplainVerifyFailure(const MemoryRequest* chain, const Memory& memory, Json& record, AgentStatus status) {
  std::vector<uint8_t> target;
  for (const MemoryRequest* request = chain; request; request = request->next) {
    target.assign(request->length, 0);
    MemoryRequest read{request->type, request->address, target.data(), request->length, nullptr};
    if (const AgentStatus readStatus = ReadMemory(&read); readStatus != kStatusOk) {
      throw TargetError(Format("reading %s at 0x%05X ", memory.name, request->address) + DescribeStatus(readStatus));
    }
    const auto [file, found] = std::ranges::mismatch(std::span(request->buffer, request->length), target);
    if (found == target.end()) continue;
    const auto address = static_cast<uint32_t>(request->address + (found - target.begin()));
    record.Set("mismatch", Json::Object().Set("address", address).Set("expected", *file).Set("found", *found));
    throw TargetError(Format("verify failed: %s differs at 0x%05X: the file has 0x%02X, the target 0x%02X", memory.name,
                             address, *file, *found));
  }
  throw TargetError(std::string("verifying ") + memory.name + " " + DescribeStatus(status));
}

// Runs one worker job per batch of pages, with progress between the jobs; a failed job ends
// the run through onFailure (which throws).
template <typename OnFailure>
void RunBatches(const OperationContext& context, const MemoryImage& image, const Memory& memory, std::string_view verb,
                JobKind kind, OnFailure onFailure) {
  std::vector<ImageBatch> batches = BatchesOf(image, memory);
  Progress progress(stderr, context.output.Progress(), Capitalised(std::string(verb) + " " + memory.name),
                    image.ByteCount());
  uint64_t done = 0;
  for (ImageBatch& batch : batches) {
    WorkerJob job;
    job.chain = batch.chain.First();
    job.kind = kind;
    const AgentStatus status = RunJob(job, [&] { progress.Update(done); });
    if (status != kStatusOk) {
      progress.Finish(false);
      onFailure(job, status);
    }
    done += batch.bytes;
    progress.Update(done);
  }
  progress.Finish();
}

void ProgramBatches(const OperationContext& context, const MemoryImage& image, const Memory& memory) {
  RunBatches(context, image, memory, "programming", memory.program, [&](const WorkerJob& job, AgentStatus status) {
    throw TargetError(Format("programming %s at 0x%05X ", memory.name, job.chain->address) + DescribeStatus(status));
  });
}

void VerifyBatches(const OperationContext& context, const MemoryImage& image, const Memory& memory, Json& record) {
  RunBatches(context, image, memory, "verifying", memory.verify, [&](const WorkerJob& job, AgentStatus status) {
    ExplainVerifyFailure(job.chain, memory, record, status);
  });
}

Json& ImageRecord(const OperationContext& context, const char* operation, const Memory& memory, const std::string& path,
                  const MemoryImage& image) {
  return context.output.Operation(operation)
      .Set("memory", memory.name)
      .Set("file", path)
      .Set("bytes", image.ByteCount());
}

void Verify(const OperationContext& context, const MemoryImage& image, const std::string& path, const Memory& memory) {
  context.reports.Discard();
  Json& record = ImageRecord(context, "verify", memory, path, image);
  const Stopwatch stopwatch;
  VerifyBatches(context, image, memory, record);
  record.Set("ok", true).Set("seconds", stopwatch.Seconds());
  context.output.Line(Format("Verified %llu bytes of %s against %s: OK (%.2f s)",
                             static_cast<unsigned long long>(image.ByteCount()), memory.name, path.c_str(),
                             stopwatch.Seconds()));
}

// ---- Reading into files ----

// Passes the worker's HEX records on to the file and counts their data bytes, so that the
// reading thread can show how far the worker has got.
class RecordCounter : public std::streambuf {
 public:
  explicit RecordCounter(std::streambuf* file) : file_(file) {}
  uint64_t DataBytes() const { return dataBytes_.load(); }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    Take(traits_type::to_char_type(c));
    return file_->sputc(traits_type::to_char_type(c));
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    for (std::streamsize i = 0; i < count; ++i) Take(text[i]);
    return file_->sputn(text, count);
  }
  int sync() override { return file_->pubsync(); }

 private:
  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  void Take(char c) {
    if (c != '\n') {
      if (start_.size() < 9) start_ += c;
      return;
    }
    // ":CCAAAATT": count CC of a data record (type 00).
    if (start_.size() == 9 && start_[0] == ':' && start_[7] == '0' && start_[8] == '0') {
      const int high = HexValue(start_[1]);
      const int low = HexValue(start_[2]);
      if (high >= 0 && low >= 0) dataBytes_ += static_cast<uint64_t>(high) * 16 + static_cast<uint64_t>(low);
    }
    start_.clear();
  }

  std::streambuf* file_;
  std::string start_;
  std::atomic<uint64_t> dataBytes_{0};
};

// A file written beside its destination and moved into place only when complete.
class PendingFile {
 public:
  explicit PendingFile(const std::string& path) : path_(path), temporary_(path + ".tmp") {
    file_.open(temporary_, std::ios::binary | std::ios::trunc);
    if (!file_) throw TargetError(Format("cannot write %s: %s", temporary_.c_str(), std::strerror(errno)));
  }
  ~PendingFile() {
    if (!committed_) {
      file_.close();
      std::error_code ignored;
      std::filesystem::remove(temporary_, ignored);
    }
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  std::ofstream& Stream() { return file_; }
  void Commit() {
    file_.close();
    if (!file_) throw TargetError("cannot write " + temporary_);
    std::error_code error;
    std::filesystem::rename(temporary_, path_, error);
    if (error) throw TargetError("cannot replace " + path_ + ": " + error.message());
    committed_ = true;
  }

 private:
  std::string path_;
  std::string temporary_;
  std::ofstream file_;
  bool committed_ = false;
};

uint64_t ReadableSize(const Memory& memory) {
  return memory.type == kMemoryEeprom ? std::min(memory.size, kLargestEepromRead) : memory.size;
}

uint64_t ReadHex(const OperationContext& context, const Memory& memory, PendingFile& file) {
  RecordCounter counter(file.Stream().rdbuf());
  std::ostream records(&counter);
  const uint64_t total = ReadableSize(memory);
  Progress progress(stderr, context.output.Progress(), Capitalised("reading " + std::string(memory.name)), total);
  WorkerJob job;
  job.file = &records;
  job.kind = memory.read;
  const AgentStatus status = RunJob(job, [&] { progress.Update(counter.DataBytes()); });
  progress.Update(counter.DataBytes());
  progress.Finish(status == kStatusOk);
  if (status != kStatusOk) {
    throw TargetError(
        Format("reading %s at 0x%05llX ", memory.name, static_cast<unsigned long long>(counter.DataBytes())) +
        DescribeStatus(status));
  }
  records << kHexEndOfFileLine << "\r\n";
  records.flush();
  return counter.DataBytes();
}

uint64_t ReadBinary(const OperationContext& context, const Memory& memory, PendingFile& file) {
  const uint64_t total = memory.size;
  Progress progress(stderr, context.output.Progress(), Capitalised("reading " + std::string(memory.name)), total);
  std::vector<uint8_t> page(memory.pageSize);
  for (uint32_t address = 0; address < total; address += memory.pageSize) {
    const auto length = static_cast<uint32_t>(std::min<uint64_t>(memory.pageSize, total - address));
    MemoryRequest read{memory.type, address, page.data(), length, nullptr};
    if (const AgentStatus status = ReadMemory(&read); status != kStatusOk) {
      progress.Finish(false);
      throw TargetError(Format("reading %s at 0x%05X ", memory.name, address) + DescribeStatus(status));
    }
    file.Stream().write(reinterpret_cast<const char*>(page.data()), length);
    progress.Update(address + length);
    PumpThreadMessages();
  }
  progress.Finish();
  return total;
}

}  // namespace

void EraseTarget(const OperationContext& context) {
  context.reports.Discard();
  Json& record = context.output.Operation("erase");
  const Stopwatch stopwatch;
  const AgentStatus status = EraseChip();
  InvalidateFlashPageCache();  // the erase changed the flash behind the cache
  if (status != kStatusOk) throw TargetError("erasing the chip " + DescribeStatus(status));
  record.Set("ok", true).Set("seconds", stopwatch.Seconds());
  context.output.Line(
      Format("Erased the %s: OK (%.2f s)", std::string(context.session.Part().name).c_str(), stopwatch.Seconds()));
}

void ProgramTarget(const OperationContext& context, const MemoryImage& image, const std::string& path,
                   const ProgramOptions& options) {
  const Memory memory = MemoryOf(context.session.Part(), options.memory);
  CheckFits(image, memory, path, context.session.Part());
  if (options.erase && options.memory == ImageMemory::Flash) EraseTarget(context);
  context.reports.Discard();
  Json& record = ImageRecord(context, "program", memory, path, image);
  const Stopwatch stopwatch;
  ProgramBatches(context, image, memory);
  record.Set("ok", true).Set("seconds", stopwatch.Seconds());
  context.output.Line(Format("Programmed %llu bytes of %s from %s: OK (%.2f s)",
                             static_cast<unsigned long long>(image.ByteCount()), memory.name, path.c_str(),
                             stopwatch.Seconds()));
  if (options.verify) Verify(context, image, path, memory);
}

void VerifyTarget(const OperationContext& context, const MemoryImage& image, const std::string& path,
                  ImageMemory memory) {
  const Memory kind = MemoryOf(context.session.Part(), memory);
  CheckFits(image, kind, path, context.session.Part());
  Verify(context, image, path, kind);
}

FileFormat OutputFormat(const std::string& path) {
  const std::optional<FileFormat> format = FormatFromName(path);
  if (!format || *format == FileFormat::Elf) {
    throw UsageError(path + ": can only read into Intel HEX (.hex, .eep, .ihx) or raw binary (.bin) files");
  }
  return *format;
}

void ReadTarget(const OperationContext& context, const std::string& path, ImageMemory memory) {
  const FileFormat format = OutputFormat(path);
  context.reports.Discard();
  const Memory kind = MemoryOf(context.session.Part(), memory);
  Json& record = context.output.Operation("read").Set("memory", kind.name).Set("file", path);
  const Stopwatch stopwatch;
  PendingFile file(path);
  const uint64_t bytes =
      format == FileFormat::IntelHex ? ReadHex(context, kind, file) : ReadBinary(context, kind, file);
  file.Commit();
  record.Set("bytes", bytes).Set("ok", true).Set("seconds", stopwatch.Seconds());
  context.output.Line(Format("Read %llu bytes of %s into %s: OK (%.2f s)", static_cast<unsigned long long>(bytes),
                             kind.name, path.c_str(), stopwatch.Seconds()));
}

}  // namespace mkii::cli
