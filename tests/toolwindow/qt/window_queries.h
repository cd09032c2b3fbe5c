// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the tool window tests read off a window: its log lines and its controls by name.

#include <QLatin1String>
#include <QObject>
#include <stdexcept>
#include <string>
#include <vector>

#include "programming/message_log.h"

namespace mkii::testing {

using Lines = std::vector<std::string>;

inline Lines LinesOf(const MessageLog& log) {
  Lines lines;
  for (std::size_t i = 0; i < log.LineCount(); ++i) lines.push_back(log.Line(i));
  return lines;
}

template <typename Widget>
Widget& ControlIn(const QObject& root, const char* name) {
  auto* control = root.findChild<Widget*>(QLatin1String(name));
  if (!control) throw std::runtime_error(std::string("no control ") + name);
  return *control;
}

}  // namespace mkii::testing
