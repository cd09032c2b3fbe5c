// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Keeps the module that holds this code loaded while the object lives. A library whose own
// threads run cannot be unloaded under them, and an unload cannot wait for them to end: it
// runs under the loader lock, which every ending thread needs. So whatever starts threads
// holds a pin, and a host's FreeLibrary only lets go of its own reference. On POSIX the
// library's unload runs without such a lock, and the pin holds nothing.

namespace mkii {

class ModulePin {
 public:
  ModulePin();
  ~ModulePin();
  ModulePin(const ModulePin&) = delete;
  ModulePin& operator=(const ModulePin&) = delete;

 private:
  [[maybe_unused]] void* module_ = nullptr;  // the Windows module handle; unused on POSIX
};

}  // namespace mkii
