// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The server's lines on standard error, named for the command that runs its code: "mkii
// gdbserver", or "mkii run", which loads and runs a program through the same code.

#include <cstdio>
#include <string>

#include "platform/environment.h"

namespace mkii::gdb {

inline std::string Speaker() { return MessagePrefix("mkii gdbserver"); }

inline void Say(const std::string& text) { std::fprintf(stderr, "%s: %s\n", Speaker().c_str(), text.c_str()); }

}  // namespace mkii::gdb
