// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Helpers shared by the fuzz targets: cutting the input into length-prefixed pieces, and a
// per-process scratch file for the readers that take a path.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace mkii::fuzz {

// Each piece is one length byte and up to that many bytes after it.
inline std::vector<std::span<const uint8_t>> Pieces(std::span<const uint8_t> input) {
  std::vector<std::span<const uint8_t>> pieces;
  while (!input.empty()) {
    const size_t length = std::min<size_t>(input[0], input.size() - 1);
    pieces.push_back(input.subspan(1, length));
    input = input.subspan(1 + length);
  }
  return pieces;
}

// The process's scratch files, removed when it ends.
struct ScratchFiles {
  std::vector<std::filesystem::path> paths;
  ~ScratchFiles() {
    std::error_code ignored;
    for (const auto& path : paths) std::filesystem::remove(path, ignored);
  }
};

// A file in the temporary directory, named after the process, holding the bytes.
inline std::filesystem::path WriteScratchFile(std::span<const uint8_t> bytes, const std::string& extension = {}) {
  static ScratchFiles scratch;
  const auto path = std::filesystem::temp_directory_path() / ("mkii-fuzz-" + std::to_string(::getpid()) + extension);
  if (std::find(scratch.paths.begin(), scratch.paths.end(), path) == scratch.paths.end()) scratch.paths.push_back(path);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace mkii::fuzz
