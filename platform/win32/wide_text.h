// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// UTF-8 and UTF-16, for the wide Win32 calls.

#include <string>
#include <string_view>

namespace mkii {

std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

}  // namespace mkii
