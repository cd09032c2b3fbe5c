// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <system_error>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/unique_file.h"
#include "platform/utf8_path.h"
#include "programming/cli_error.h"

namespace mkii::cli {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }
  // The close's own failure (a delayed write error) counts too.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

CliError WriteError(const std::string& path) {
  return TargetError("cannot write " + path + ": " + std::strerror(errno));
}

void WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t written = write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw WriteError(path);
    data.remove_prefix(static_cast<size_t>(written));
  }
}

#ifdef _WIN32
// Windows keeps no mode bits to carry over, and its rename never replaces a file.
void KeepMode(int, const std::filesystem::path&) {}
bool Flush(int fd) { return _commit(fd) == 0; }
int OpenForWriting(const std::filesystem::path& path) {
  return _wopen(path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
}
std::string ReplaceProblem(const std::filesystem::path& temporary, const std::filesystem::path& path) {
  if (MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return std::system_category().message(static_cast<int>(GetLastError()));
}
#else
// The mode a newly created file gets: 0666 less the umask.
mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}
// The replaced file's mode, or a new file's.
void KeepMode(int fd, const std::filesystem::path& path) {
  struct stat old {};
  const mode_t mode = stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : NewFileMode();
  if (fchmod(fd, mode) != 0) throw WriteError(Utf8Name(path));
}
bool Flush(int fd) { return fsync(fd) == 0; }
int OpenForWriting(const std::filesystem::path& path) { return open(path.c_str(), O_WRONLY | O_CLOEXEC); }
std::string ReplaceProblem(const std::filesystem::path& temporary, const std::filesystem::path& path) {
  return rename(temporary.c_str(), path.c_str()) == 0 ? std::string() : std::strerror(errno);
}
#endif

void ReplaceRegularFile(const std::filesystem::path& path, std::string_view data) {
  const std::string name = Utf8Name(path);  // errors name the output, never its temporary
  std::filesystem::path temporary;
  std::filesystem::path prefix = path;
  prefix += ".tmp.";
  Descriptor file(CreateUniqueFile(prefix, temporary));
  if (file.Get() < 0) throw WriteError(name);
  try {
    KeepMode(file.Get(), path);
    WriteAll(file.Get(), data, name);
    if (!Flush(file.Get()) || !file.Close()) throw WriteError(name);
    if (const std::string problem = ReplaceProblem(temporary, path); !problem.empty()) {
      throw TargetError("cannot replace " + name + ": " + problem);
    }
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
}

// Follows symbolic links to the file they name, even one that is not there yet.
std::filesystem::path FollowLinks(const std::string& name) {
  std::filesystem::path path = Utf8Path(name);
  std::error_code error;
  for (int hops = 0; std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)); ++hops) {
    if (hops == 40) throw TargetError("cannot write " + name + ": too many levels of symbolic links");
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) throw TargetError("cannot write " + name + ": " + error.message());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

}  // namespace

void OutputFile::CheckDestination() const {
  if (IsStandardOutput()) return;
  std::error_code error;
  if (std::filesystem::is_directory(Utf8Path(name_), error)) throw UsageError(name_ + ": is a directory, not a file");
}

void OutputFile::Write(std::string_view data) const {
  if (IsStandardOutput()) {
    if (std::fwrite(data.data(), 1, data.size(), standardOutput_) != data.size() || std::fflush(standardOutput_) != 0) {
      throw WriteError("standard output");
    }
    return;
  }
  std::error_code error;
  // A link's target is what the user means, and a dangling link names the file to create;
  // the link itself is never replaced, so a link into a missing folder is an error.
  const std::filesystem::path target = FollowLinks(name_);
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  if (target != Utf8Path(name_) && !std::filesystem::is_directory(folder, error)) {
    throw TargetError("cannot write " + name_ + ": it links to " + Utf8Name(target) + ", whose folder " +
                      Utf8Name(folder) + " does not exist");
  }
  const std::filesystem::path destination = std::filesystem::weakly_canonical(target, error);
  if (error) throw TargetError("cannot write " + name_ + ": " + error.message());
  const auto status = std::filesystem::status(destination, error);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    if (std::filesystem::is_directory(status)) throw UsageError(name_ + ": is a directory, not a file");
    Descriptor device(OpenForWriting(destination));
    if (device.Get() < 0) throw WriteError(name_);
    WriteAll(device.Get(), data, name_);
    if (!device.Close()) throw WriteError(name_);
    return;
  }
  ReplaceRegularFile(destination, data);
}

}  // namespace mkii::cli
