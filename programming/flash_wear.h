// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// How often software breakpoints have had each flash page of a chip erased and written:
// flash is rated for some 10,000 such cycles, and a debugger that sets and removes BREAKs
// wears it out. Kept per chip (a part on an emulator) in the state folder, across sessions.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace mkii {

class FlashWear {
 public:
  // Reads the counts kept so far; a file that cannot be read counts from 0 (Problem() says why).
  FlashWear(std::filesystem::path file, std::string part, std::string emulator);
  // flash-wear in the user's state folder.
  static std::filesystem::path DefaultPath();

  uint32_t Lifetime(uint32_t page) const;     // rewrites in every session so far
  uint32_t ThisSession(uint32_t page) const;  // since this object was made
  // One more erase and write of the page, written through to the file; the page's lifetime
  // count. A failed write sets Problem() and keeps counting.
  uint32_t Add(uint32_t page);
  const std::string& Problem() const { return problem_; }

 private:
  std::vector<std::string> Read(std::map<uint32_t, uint32_t>* ours);
  void Save();

  std::filesystem::path file_;
  std::string part_;
  std::string emulator_;
  std::map<uint32_t, uint32_t> lifetime_;
  std::map<uint32_t, uint32_t> session_;
  std::string problem_;
};

}  // namespace mkii
