// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/module_pin.h"

namespace mkii {

ModulePin::ModulePin() = default;
ModulePin::~ModulePin() = default;

}  // namespace mkii
