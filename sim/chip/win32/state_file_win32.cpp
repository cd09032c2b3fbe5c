// SPDX-License-Identifier: GPL-3.0-or-later
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include "sim/chip/state_file_system.h"

namespace mkii::sim {
namespace {

// A kernel handle that closes itself.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return handle_; }
  bool Close() { return !IsOpen() || CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0; }

 private:
  HANDLE handle_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string LastError() { return std::system_category().message(static_cast<int>(GetLastError())); }

// A new file named path.<random>, created only if no such file exists: never another
// writer's file.
HANDLE CreateUniqueNextTo(const std::filesystem::path& path, std::filesystem::path& temporary) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temporary = path;
    temporary += "." + std::to_string(random());
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

StateFileLock::StateFileLock(const std::filesystem::path& lockPath)
    : handle_(CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {
  if (!IsOpen()) problem_ = LastError();
}

StateFileLock::~StateFileLock() { Release(); }

void StateFileLock::Release() {
  if (IsOpen()) CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
}

bool StateFileLock::IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

// The lock file stays on Windows, where the lock is let go with the handle.
void RemoveStateFileLocksAtOnce() {}

StateFileLock::Attempt StateFileLock::TryLock() {
  OVERLAPPED start = {};
  if (LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &start)) return Attempt::kTaken;
  if (GetLastError() == ERROR_LOCK_VIOLATION) return Attempt::kBusy;
  problem_ = LastError();
  return Attempt::kFailed;
}

namespace os {

std::string AccessProblem(const std::filesystem::path& path, Access access) {
  // Windows tells only whether a folder exists: its rights show when a file is created there.
  const int mode = access == Access::kRead ? 4 : access == Access::kWrite ? 2 : 0;
  return _waccess(path.c_str(), mode) == 0 ? std::string() : std::strerror(errno);
}

FileRead ReadUpTo(const std::filesystem::path& path, size_t limit) {
  FileRead result;
  Handle file(
      CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsOpen()) {
    result.missing = GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    result.problem = "cannot open state file " + path.string() + ": " + LastError();
    return result;
  }
  result.bytes.resize(limit);
  size_t filled = 0;
  DWORD got = 0;
  while (filled < limit) {
    if (!ReadFile(file.Get(), result.bytes.data() + filled, static_cast<DWORD>(limit - filled), &got, nullptr)) {
      result.problem = "cannot read state file " + path.string() + ": " + LastError();
      return result;
    }
    if (got == 0) break;
    filled += got;
  }
  result.bytes.resize(filled);
  return result;
}

std::string WriteReplacing(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::path temporary;
  Handle file(CreateUniqueNextTo(path, temporary));
  if (!file.IsOpen()) return "cannot create a temporary file next to " + path.string() + ": " + LastError();
  DWORD put = 0;
  const bool complete = WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
                        put == bytes.size() && file.Close();
  if (!complete) {
    file.Close();
    DeleteFileW(temporary.c_str());
    return "cannot write state file " + temporary.string();
  }
  if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const std::string why = LastError();
    DeleteFileW(temporary.c_str());
    return "cannot replace state file " + path.string() + ": " + why;
  }
  return {};
}

FileForUpdate::FileForUpdate(const std::filesystem::path& path)
    : path_(path),
      handle_(
          CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
  if (handle_ == INVALID_HANDLE_VALUE) problem_ = "cannot open state file " + path.string() + ": " + LastError();
}

FileForUpdate::~FileForUpdate() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

std::string FileForUpdate::WriteAt(uint64_t offset, const std::vector<uint8_t>& bytes) {
  if (handle_ == INVALID_HANDLE_VALUE) return problem_;
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD put = 0;
  if (WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &put, &at) && put == bytes.size()) return {};
  return "cannot write state file " + path_.string() + ": " + LastError();
}

}  // namespace os
}  // namespace mkii::sim
