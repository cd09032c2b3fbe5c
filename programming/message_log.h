// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The tool window's one-column message list, as the page operations see it. The Qt list
// widget, a native dialog and the command line each implement it; the operations stay free
// of any toolkit type.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mkii {

class MessageLog {
 public:
  virtual ~MessageLog() = default;

  virtual void ClearMessages() = 0;
  virtual void AppendMessage(std::string_view text) = 0;
  // Sets the text of the last line; an empty log stays empty.
  virtual void ReplaceLastMessage(std::string_view text) = 0;
  // Reading the lines back (the Auto page logs them to its file).
  virtual std::size_t LineCount() const = 0;
  virtual std::string Line(std::size_t index) const = 0;  // empty past the end
};

// A line as a list shows it: the report lines' CR LF would draw as boxes.
std::string ShownLine(std::string_view text);

// A log held in memory, for tests and the command line.
class MessageLines final : public MessageLog {
 public:
  void ClearMessages() override;
  void AppendMessage(std::string_view text) override;
  void ReplaceLastMessage(std::string_view text) override;
  std::size_t LineCount() const override { return lines_.size(); }
  std::string Line(std::size_t index) const override { return index < lines_.size() ? lines_[index] : std::string(); }

  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace mkii
