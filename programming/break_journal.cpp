// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/break_journal.h"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "programming/state_folder.h"

namespace mkii {
namespace {

constexpr char kHeader[] = "# mkii: BREAK instructions in flash (part, emulator, byte address, the program's word)";

std::runtime_error Failure(const std::filesystem::path& file, const std::string& what) {
  return std::runtime_error("the breakpoint journal " + file.string() + " " + what);
}

bool SameSpot(const JournalEntry& entry, std::string_view part, std::string_view emulator, uint32_t address) {
  return entry.part == part && entry.emulator == emulator && entry.address == address;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The data on the disk, not in a cache: a power cut after this keeps it.
bool FlushToDisk(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
#ifdef _WIN32
  return _commit(_fileno(file)) == 0;
#else
  return fsync(fileno(file)) == 0;
#endif
}

// The rename itself made durable: the folder's entry is on the disk too.
void FlushFolder([[maybe_unused]] const std::filesystem::path& folder) {
#ifndef _WIN32
  const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  fsync(descriptor);
  close(descriptor);
#endif
}

}  // namespace

std::filesystem::path BreakJournal::DefaultPath() { return UserStateFolder() / "breaks.journal"; }

std::vector<JournalEntry> BreakJournal::Entries() const {
  std::ifstream in(file_);
  std::vector<JournalEntry> entries;
  if (!in) {
    std::error_code error;
    if (!std::filesystem::exists(file_, error) && !error) return entries;
    throw Failure(file_, "cannot be read");
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    JournalEntry entry;
    uint32_t word = 0;
    if (!(fields >> entry.part >> entry.emulator >> std::hex >> entry.address >> word) || word > 0xFFFF) {
      throw Failure(file_, "is damaged at line " + std::to_string(number) + ": \"" + line + "\"");
    }
    entry.word = static_cast<uint16_t>(word);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<JournalEntry> BreakJournal::EntriesFor(std::string_view part, std::string_view emulator) const {
  std::vector<JournalEntry> found;
  for (JournalEntry& entry : Entries()) {
    if (entry.part == part && (emulator.empty() || entry.emulator == emulator)) found.push_back(std::move(entry));
  }
  return found;
}

void BreakJournal::Add(const JournalEntry& entry) {
  std::vector<JournalEntry> entries = Entries();
  const auto same = [&](const JournalEntry& e) { return SameSpot(e, entry.part, entry.emulator, entry.address); };
  if (std::ranges::any_of(entries, same)) return;
  entries.push_back(entry);
  Write(entries);
}

void BreakJournal::Remove(std::string_view part, std::string_view emulator, uint32_t address) {
  std::vector<JournalEntry> entries = Entries();
  const auto removed =
      std::erase_if(entries, [&](const JournalEntry& e) { return SameSpot(e, part, emulator, address); });
  if (removed > 0) Write(entries);
}

// A new file beside the journal, on the disk before it replaces the old one: a crash
// leaves the old list or the new one, never half of either.
void BreakJournal::Write(const std::vector<JournalEntry>& entries) const {
  std::error_code error;
  std::filesystem::create_directories(file_.parent_path(), error);
  if (error) throw Failure(file_, "cannot be made: " + error.message());
  if (entries.empty()) {
    std::filesystem::remove(file_, error);
    if (error) throw Failure(file_, "cannot be removed: " + error.message());
    FlushFolder(file_.parent_path());
    return;
  }
  std::filesystem::path temporary = file_;
  temporary += ".new";
  {
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(temporary.string().c_str(), "wb"));
    if (!out) throw Failure(file_, "cannot be written");
    std::fprintf(out.get(), "%s\n", kHeader);
    for (const JournalEntry& entry : entries) {
      std::fprintf(out.get(), "%s %s 0x%05X 0x%04X\n", entry.part.c_str(), entry.emulator.c_str(),
                   static_cast<unsigned>(entry.address), static_cast<unsigned>(entry.word));
    }
    if (std::ferror(out.get()) || !FlushToDisk(out.get())) throw Failure(file_, "cannot be written");
  }
  std::filesystem::rename(temporary, file_, error);
  if (error) throw Failure(file_, "cannot be replaced: " + error.message());
  FlushFolder(file_.parent_path());
}

}  // namespace mkii
