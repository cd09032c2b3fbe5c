// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The test programs that tests/firmware builds with the AVR toolchain: a program's flash
// bytes and its symbol table as avr-nm printed it.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace mkii::testing {

inline constexpr uint32_t kNmDataOffset = 0x800000;  // where avr-nm puts the data space

struct Firmware {
  std::vector<uint8_t> flash;
  std::map<std::string, uint32_t> symbols;

  uint32_t Symbol(const std::string& name) const {
    const auto found = symbols.find(name);
    if (found == symbols.end()) throw std::out_of_range("no symbol " + name + " in the test firmware");
    return found->second;
  }
  // A function or label as the emulator counts program addresses: in words.
  uint32_t Word(const std::string& name) const { return Symbol(name) / 2; }
  // A variable's data-space address.
  uint32_t Data(const std::string& name) const { return Symbol(name) - kNmDataOffset; }
};

// nothing when the build made no firmware (no AVR toolchain, or no CPU core)
inline std::optional<Firmware> LoadFirmware([[maybe_unused]] const std::string& name) {
#ifdef MKII_TEST_FIRMWARE
  const std::filesystem::path base = std::filesystem::path(MKII_TEST_FIRMWARE) / name;
  std::ifstream bin(base.string() + ".bin", std::ios::binary);
  std::ifstream sym(base.string() + ".sym");
  if (!bin || !sym) return std::nullopt;
  Firmware firmware;
  firmware.flash.assign(std::istreambuf_iterator<char>(bin), {});
  for (std::string line; std::getline(sym, line);) {
    std::istringstream fields(line);
    std::string address, type, symbol;
    if (fields >> address >> type >> symbol)
      firmware.symbols[symbol] = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
  }
  return firmware;
#else
  return std::nullopt;
#endif
}

}  // namespace mkii::testing
