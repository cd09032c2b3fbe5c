// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A screen and page views that tests read and answer: the message log in memory, message
// boxes recorded, questions and file dialogs answered from queues.

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "toolwindow/advanced_page.h"
#include "toolwindow/auto_page.h"
#include "toolwindow/option_list.h"
#include "toolwindow/screen.h"

namespace mkii::testing {

class FakeScreen : public Screen {
 public:
  MessageLog& Log() override { return log; }
  void ShowMessage(std::string_view text) override { messages.emplace_back(text); }
  bool AskYesNo(std::string_view text) override {
    questions.emplace_back(text);
    return Take(answers, false);
  }
  std::string OpenFileDialog(const FileDialogOptions& options) override {
    dialogExtensions.emplace_back(options.defaultExtension);
    return Take(openPaths, std::string());
  }
  std::string SaveFileDialog(const FileDialogOptions& options) override {
    dialogExtensions.emplace_back(options.defaultExtension);
    saveFilters.emplace_back(options.filter);
    confirmOverwrite = options.confirmOverwrite;
    return Take(savePaths, std::string());
  }
  void ProcessEvents() override {}
  void SetDeviceOperationsEnabled(bool enabled) override { enabledStates.push_back(enabled); }

  const std::vector<std::string>& Lines() const { return log.Lines(); }

  MessageLines log;
  std::vector<std::string> messages;
  std::vector<std::string> questions;
  std::deque<bool> answers;  // empty: No
  std::deque<std::string> openPaths;
  std::deque<std::string> savePaths;  // empty: cancelled
  std::vector<std::string> dialogExtensions;
  std::vector<std::string> saveFilters;
  bool confirmOverwrite = false;
  std::vector<bool> enabledStates;

 private:
  template <typename T>
  static T Take(std::deque<T>& queue, T otherwise) {
    if (queue.empty()) return otherwise;
    T value = queue.front();
    queue.pop_front();
    return value;
  }
};

class FakeOptionList : public OptionListView {
 public:
  explicit FakeOptionList(int items) : checks_(static_cast<std::size_t>(items), false) {}

  bool IsItemChecked(int item) const override { return checks_.at(static_cast<std::size_t>(item)); }
  void SetItemChecked(int item, bool checked) override { checks_.at(static_cast<std::size_t>(item)) = checked; }
  bool AutoVerifyChecked() const override { return autoVerify; }
  bool SmartWarningChecked() const override { return smartWarning; }

  std::set<int> Checked() const {
    std::set<int> items;
    for (std::size_t i = 0; i < checks_.size(); ++i) {
      if (checks_[i]) items.insert(static_cast<int>(i));
    }
    return items;
  }
  void CheckOnly(const std::set<int>& items) {
    for (std::size_t i = 0; i < checks_.size(); ++i) checks_[i] = items.count(static_cast<int>(i)) != 0;
  }

  bool autoVerify = false;
  bool smartWarning = false;

 private:
  std::vector<bool> checks_;
};

class FakeAdvancedView : public AdvancedPageView {
 public:
  void SetSignatureText(std::string_view text) override { signature = text; }
  void SetVoltageText(std::string_view text) override { voltage = text; }
  void SetSliderPosition(int position) override { slider = position; }

  std::string signature;
  std::string voltage;
  int slider = -1;
};

class FakeAutoView : public AutoPageView {
 public:
  bool IsItemChecked(int item) const override { return checked.count(item) != 0; }
  bool FuseWarningsChecked() const override { return fuseWarnings; }
  bool LogToFileChecked() const override { return logToFile; }
  bool OverwriteChecked() const override { return overwrite; }
  void SetLogFileControlsEnabled(bool enabled) override { logControlsEnabled = enabled; }

  std::set<int> checked;
  bool fuseWarnings = false;
  bool logToFile = false;
  bool overwrite = true;
  bool logControlsEnabled = false;
};

}  // namespace mkii::testing
