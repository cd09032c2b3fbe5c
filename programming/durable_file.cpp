// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/durable_file.h"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>

#include "platform/utf8_path.h"

namespace mkii {
namespace {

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

std::runtime_error Failure(const std::filesystem::path& path, const std::string& what) {
  return std::runtime_error(path.string() + " " + what);
}

}  // namespace

void ReplaceFileDurably(const std::filesystem::path& path, const std::string& text) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) throw Failure(path.parent_path(), "cannot be made: " + error.message());
  if (text.empty()) {
    std::filesystem::remove(path, error);
    if (error) throw Failure(path, "cannot be removed: " + error.message());
    FlushFolder(path.parent_path());
    return;
  }
  std::filesystem::path temporary = path;
  temporary += ".new-" + std::to_string(std::random_device{}());  // of its own: another process may write too
  {
    std::unique_ptr<std::FILE, FileCloser> out(OpenUtf8File(Utf8Name(temporary), "wb"));
    if (!out) throw Failure(temporary, "cannot be written");
    const bool written = std::fwrite(text.data(), 1, text.size(), out.get()) == text.size();
    if (!written || !FlushToDisk(out.get())) throw Failure(temporary, "cannot be written");
  }
  std::filesystem::rename(temporary, path, error);
  if (error) throw Failure(path, "cannot be replaced: " + error.message());
  FlushFolder(path.parent_path());
}

}  // namespace mkii
