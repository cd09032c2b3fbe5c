// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/flash_wear.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "programming/durable_file.h"
#include "programming/state_folder.h"

namespace mkii {
namespace {

constexpr char kHeader[] = "# mkii: flash page rewrites by software breakpoints (part, emulator, page, count)";

uint32_t Count(const std::map<uint32_t, uint32_t>& counts, uint32_t page) {
  const auto found = counts.find(page);
  return found == counts.end() ? 0 : found->second;
}

}  // namespace

FlashWear::FlashWear(std::filesystem::path file, std::string part, std::string emulator)
    : file_(std::move(file)), part_(std::move(part)), emulator_(std::move(emulator)) {
  Read(&lifetime_);
}

// The other chips' lines as they are now (another server may count its own chip meanwhile);
// this chip's counts into ours when asked.
std::vector<std::string> FlashWear::Read(std::map<uint32_t, uint32_t>* ours) {
  std::vector<std::string> others;
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string linePart;
    std::string lineEmulator;
    uint32_t page = 0;
    uint32_t count = 0;
    if (!(fields >> linePart >> lineEmulator >> page >> count)) {
      problem_ = file_.string() + " has a line that is not a count: \"" + line + "\"";
      continue;
    }
    if (linePart != part_ || lineEmulator != emulator_) {
      others.push_back(line);
    } else if (ours) {
      (*ours)[page] = count;
    }
  }
  return others;
}

std::filesystem::path FlashWear::DefaultPath() { return UserStateFolder() / "flash-wear"; }

uint32_t FlashWear::Lifetime(uint32_t page) const { return Count(lifetime_, page); }
uint32_t FlashWear::ThisSession(uint32_t page) const { return Count(session_, page); }

uint32_t FlashWear::Add(uint32_t page) {
  ++session_[page];
  const uint32_t count = ++lifetime_[page];
  Save();
  return count;
}

void FlashWear::Save() {
  std::string text = std::string(kHeader) + "\n";
  for (const std::string& line : Read(nullptr)) text += line + "\n";
  for (const auto& [page, count] : lifetime_) {
    text += part_ + " " + emulator_ + " " + std::to_string(page) + " " + std::to_string(count) + "\n";
  }
  try {
    ReplaceFileDurably(file_, text);
  } catch (const std::runtime_error& error) {
    problem_ = std::string("the flash wear count cannot be kept: ") + error.what();
  }
}

}  // namespace mkii
