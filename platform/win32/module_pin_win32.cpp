// SPDX-License-Identifier: GPL-3.0-or-later
#include <windows.h>

#include "platform/module_pin.h"

namespace mkii {

namespace {
void InThisModule() {}
}  // namespace

ModulePin::ModulePin() {
  HMODULE module = nullptr;
  // A reference counted like the host's LoadLibrary: the module is this code's, DLL or program.
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&InThisModule), &module)) {
    module_ = module;
  }
}

ModulePin::~ModulePin() {
  if (module_ != nullptr) FreeLibrary(static_cast<HMODULE>(module_));
}

}  // namespace mkii
