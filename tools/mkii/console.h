// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What mkii takes from the process before it opens anything: its standard streams and its
// arguments.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace mkii::cli {

// A closed descriptor 0, 1 or 2 gets a stand-in that fails every transfer, so that no file
// opened later (the state file's lock, an output) takes its number and receives what was
// meant for the stream; a write to a closed standard output then fails as it should. On
// Windows, standard input and output carry bytes unchanged (no CR added to a line end), and
// the console shows them as UTF-8 while mkii runs.
void PrepareStandardStreams();

// The arguments in UTF-8, as every file name inside mkii is. On Windows they come from the
// wide command line, since the narrow one holds only what the ANSI code page can, and "/?"
// asks for the help as it does for every Windows program.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Writes UTF-8 text to the stream; false when it could not. On a Windows console the text
// goes as wide characters, which shows every one of them whatever the console's code page
// (the C runtime hands a console the bytes one code page or another decodes).
bool WriteText(std::FILE* stream, std::string_view text);

}  // namespace mkii::cli
