// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A small file replaced as a whole, so that a crash or a power cut leaves the old text or
// the new one, never half of either.

#include <filesystem>
#include <string>

namespace mkii {

// Writes text to a new file of its own beside path, flushes it to the disk, renames it over path and
// flushes the folder; empty text removes path. Throws std::runtime_error with the reason.
void ReplaceFileDurably(const std::filesystem::path& path, const std::string& text);

}  // namespace mkii
