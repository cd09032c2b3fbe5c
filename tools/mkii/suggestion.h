// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The known word a mistyped one was most likely meant to be.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mkii::cli {

// The closest candidate by edits (a swap of neighbours counts as one), when it is close
// enough to be a typing slip: at most two edits, and fewer than half the word's letters.
std::optional<std::string> ClosestWord(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace mkii::cli
