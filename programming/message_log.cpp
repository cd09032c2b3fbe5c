// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/message_log.h"

#include <algorithm>

namespace mkii {

std::string ShownLine(std::string_view text) {
  std::string shown(text);
  std::erase_if(shown, [](char c) { return c == '\r' || c == '\n'; });
  return shown;
}

void MessageLines::ClearMessages() { lines_.clear(); }

void MessageLines::AppendMessage(std::string_view text) { lines_.emplace_back(text); }

void MessageLines::ReplaceLastMessage(std::string_view text) {
  if (!lines_.empty()) lines_.back() = text;
}

}  // namespace mkii
