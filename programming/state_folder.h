// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The user's state folder, where the tools keep what must outlive a run: the simulated
// chips and the journal of BREAK instructions written into flash.

#include <filesystem>

namespace mkii {

// $XDG_STATE_HOME/mkii, or ~/.local/state/mkii without it (a relative XDG_STATE_HOME is
// ignored, as the XDG rule says); on Windows %LOCALAPPDATA%\mkii. Throws
// std::runtime_error when there is no home folder to put it in.
std::filesystem::path UserStateFolder();

}  // namespace mkii
