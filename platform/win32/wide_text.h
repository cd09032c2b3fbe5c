// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// UTF-8 and UTF-16, for the wide Win32 calls, and the system's error texts in UTF-8.

#include <string>
#include <string_view>

namespace mkii {

std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

// The system's own words for an error code (GetLastError's, WSAGetLastError's) in UTF-8, with
// the code.
std::string SystemErrorText(unsigned long code);

}  // namespace mkii
