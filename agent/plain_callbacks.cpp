// SPDX-License-Identifier: GPL-3.0-or-later
// The three callbacks that do nothing of substance, the same in every table.

#include "agent/callbacks.h"

namespace mkii {
namespace {
constexpr char kErrorText[] = "No Error!";
}  // namespace

int32_t ReturnZero() { return 0; }

const char* GetErrorText() { return kErrorText; }

void DoNothing() {}

}  // namespace mkii
