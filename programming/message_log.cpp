// SPDX-License-Identifier: GPL-3.0-or-later
#include "programming/message_log.h"

namespace mkii {

void MessageLines::ClearMessages() { lines_.clear(); }

void MessageLines::AppendMessage(std::string_view text) { lines_.emplace_back(text); }

void MessageLines::ReplaceLastMessage(std::string_view text) {
  if (!lines_.empty()) lines_.back() = text;
}

}  // namespace mkii
