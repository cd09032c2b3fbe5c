// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

#include "sim/chip/state_file_system.h"

namespace mkii::sim {
namespace {

// A file descriptor that closes itself.
class Descriptor {
 public:
  explicit Descriptor(int descriptor = -1) : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return descriptor_; }
  int Release() { return std::exchange(descriptor_, -1); }

 private:
  int descriptor_;
};

std::string SystemError(int error) { return std::strerror(error); }

// The paths of the lock files held, where a signal handler can read them: a slot is free,
// being filled, or held.
enum SlotState : int { kFree, kFilling, kHeld };
constexpr size_t kLockSlots = 8;
std::array<std::array<char, PATH_MAX>, kLockSlots> heldLockPaths{};
std::array<std::atomic<int>, kLockSlots> heldLockSlots{};

int RecordHeldLock(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (name.size() >= PATH_MAX) return -1;
  for (size_t slot = 0; slot < kLockSlots; ++slot) {
    int expected = kFree;
    if (!heldLockSlots[slot].compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(heldLockPaths[slot].data(), name.c_str(), name.size() + 1);
    heldLockSlots[slot].store(kHeld);
    return static_cast<int>(slot);
  }
  return -1;  // more locks than a process takes: that one is only let go the usual way
}

void ForgetHeldLock(int slot) {
  if (slot >= 0) heldLockSlots[static_cast<size_t>(slot)].store(kFree);
}

}  // namespace

void RemoveStateFileLocksAtOnce() {
  for (size_t slot = 0; slot < kLockSlots; ++slot) {
    if (heldLockSlots[slot].load() == kHeld) unlink(heldLockPaths[slot].data());
  }
}

StateFileLock::StateFileLock(const std::filesystem::path& lockPath)
    : descriptor_(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)), path_(lockPath) {
  if (descriptor_ < 0) problem_ = SystemError(errno);
}

// The holder removes the lock file before letting go, so that none is left behind; whoever
// waited on the removed file sees that it is no longer the one at the path, and tries anew.
StateFileLock::~StateFileLock() { Release(); }

void StateFileLock::Release() {
  ForgetHeldLock(std::exchange(slot_, -1));
  if (std::exchange(locked_, false)) unlink(path_.c_str());
  if (descriptor_ >= 0) close(std::exchange(descriptor_, -1));
}

bool StateFileLock::IsOpen() const { return descriptor_ >= 0; }

StateFileLock::Attempt StateFileLock::TryLock() {
  if (flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EINTR) return Attempt::kBusy;
    problem_ = SystemError(errno);
    return Attempt::kFailed;
  }
  struct stat held {};
  struct stat named {};
  if (fstat(descriptor_, &held) == 0 && stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    locked_ = true;
    slot_ = RecordHeldLock(path_);
    return Attempt::kTaken;
  }
  close(descriptor_);  // a file the last holder removed: the lock is on the one at the path now
  descriptor_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (descriptor_ >= 0) return Attempt::kBusy;
  problem_ = SystemError(errno);
  return Attempt::kFailed;
}

namespace os {

std::string AccessProblem(const std::filesystem::path& path, Access access) {
  const int mode = access == Access::kRead ? R_OK : access == Access::kWrite ? W_OK : W_OK | X_OK;
  return ::access(path.c_str(), mode) == 0 ? std::string() : SystemError(errno);
}

FileRead ReadUpTo(const std::filesystem::path& path, size_t limit) {
  FileRead result;
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) {
    result.missing = errno == ENOENT;
    result.problem = "cannot open state file " + path.string() + ": " + SystemError(errno);
    return result;
  }
  result.bytes.resize(limit);
  size_t filled = 0;
  while (filled < limit) {
    const ssize_t got = read(file.Get(), result.bytes.data() + filled, limit - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result.problem = "cannot read state file " + path.string() + ": " + SystemError(errno);
      return result;
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  result.bytes.resize(filled);
  return result;
}

std::string WriteReplacing(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::string pattern = path.string() + ".XXXXXX";  // unique: never another writer's file
  Descriptor file(mkstemp(pattern.data()));
  if (file.Get() < 0) return "cannot create a temporary file next to " + path.string() + ": " + SystemError(errno);
  const std::filesystem::path temporary = pattern;
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = write(file.Get(), bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    written += static_cast<size_t>(put);
  }
  const bool complete = written == bytes.size() && fchmod(file.Get(), 0644) == 0 && close(file.Release()) == 0;
  std::error_code error;
  if (!complete) {
    std::filesystem::remove(temporary, error);
    return "cannot write state file " + temporary.string();
  }
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return "cannot replace state file " + path.string() + ": " + error.message();
  }
  return {};
}

FileForUpdate::FileForUpdate(const std::filesystem::path& path)
    : path_(path), descriptor_(open(path.c_str(), O_WRONLY | O_CLOEXEC)) {
  if (descriptor_ < 0) problem_ = "cannot open state file " + path.string() + ": " + SystemError(errno);
}

FileForUpdate::~FileForUpdate() {
  if (descriptor_ >= 0) close(descriptor_);
}

std::string FileForUpdate::WriteAt(uint64_t offset, const std::vector<uint8_t>& bytes) {
  if (descriptor_ < 0) return problem_;
  for (;;) {
    const ssize_t put = pwrite(descriptor_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put == static_cast<ssize_t>(bytes.size())) return {};
    return "cannot write state file " + path_.string() + ": " + (put < 0 ? SystemError(errno) : "written short");
  }
}

}  // namespace os
}  // namespace mkii::sim
