// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A new file of this process's own (a temporary one, or one written before it replaces
// another), safe in a shared folder: it is created, never an existing file opened. On
// Windows its name is made and opened wide, since a narrow name holds only the ANSI code
// page; the path's own text may be anything.

#include <filesystem>

namespace mkii {

// A file named prefix and six more characters, open for writing (binary, not inherited);
// its path through created. The C runtime's descriptor, or -1 with errno.
int CreateUniqueFile(const std::filesystem::path& prefix, std::filesystem::path& created);

}  // namespace mkii
