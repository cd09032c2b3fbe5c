// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the state file needs from the operating system: access checks, a lock file, reading
// a bounded file, and an atomic replace through a temporary file of a unique name.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mkii::sim {

// An open lock file; closing it lets the lock go.
class StateFileLock {
 public:
  enum class Attempt { kTaken, kBusy, kFailed };

  // Opens lockPath, creating it; Problem() says why when it cannot.
  explicit StateFileLock(const std::filesystem::path& lockPath);
  ~StateFileLock();
  StateFileLock(const StateFileLock&) = delete;
  StateFileLock& operator=(const StateFileLock&) = delete;

  bool IsOpen() const;
  Attempt TryLock();  // exclusive, without waiting; kFailed sets Problem()
  void Release();     // lets go (and removes the lock file, where it can); also on destruction
  const std::string& Problem() const { return problem_; }

 private:
#ifdef _WIN32
  void* handle_;
#else
  int descriptor_;
  std::filesystem::path path_;
  bool locked_ = false;  // then the file is removed when let go
  int slot_ = -1;        // where a signal handler finds the path to remove
#endif
  std::string problem_;
};

namespace os {

enum class Access { kRead, kWrite, kCreateIn };  // kCreateIn: new files in a folder
// The system's reason the process may not use path so; empty when it may.
std::string AccessProblem(const std::filesystem::path& path, Access access);

struct FileRead {
  bool missing = false;
  std::vector<uint8_t> bytes;
  std::string problem;
};
// At most limit bytes from the start of path.
FileRead ReadUpTo(const std::filesystem::path& path, size_t limit);

// Writes bytes to a new file of a unique name next to path, then renames it over path.
std::string WriteReplacing(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// An existing file open for writing in place.
class FileForUpdate {
 public:
  explicit FileForUpdate(const std::filesystem::path& path);
  ~FileForUpdate();
  FileForUpdate(const FileForUpdate&) = delete;
  FileForUpdate& operator=(const FileForUpdate&) = delete;

  // Empty when open, else why not.
  const std::string& Problem() const { return problem_; }
  // The bytes at offset, in one write; empty on success, else what went wrong.
  std::string WriteAt(uint64_t offset, const std::vector<uint8_t>& bytes);

 private:
  std::filesystem::path path_;
#ifdef _WIN32
  void* handle_;
#else
  int descriptor_;
#endif
  std::string problem_;
};

}  // namespace os
}  // namespace mkii::sim
