// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The three standard streams as mkii needs them before it opens anything.

namespace mkii::cli {

// A closed descriptor 0, 1 or 2 gets a stand-in that fails every transfer, so that no file
// opened later (the state file's lock, an output) takes its number and receives what was
// meant for the stream; a write to a closed standard output then fails as it should. On
// Windows, standard input and output carry bytes unchanged (no CR added to a line end).
void PrepareStandardStreams();

}  // namespace mkii::cli
