// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands/host_report.h"
#include "mkii/debug_agent.h"
#include "platform/host_window.h"

namespace {

struct Line {
  uint32_t message;
  uint32_t param;
  std::string text;
};

intptr_t Collect(void* context, uint32_t message, uint32_t wparam, const char* text) {
  static_cast<std::vector<Line>*>(context)->push_back({message, wparam, text});
  return 1;
}

class ReportWindow {
 public:
  ReportWindow() : handle_(MkiiCreateHostWindow(Collect, &lines_)) {}
  ~ReportWindow() { MkiiDestroyHostWindow(handle_); }
  uint32_t handle() const { return handle_; }
  const std::vector<Line>& lines() const { return lines_; }

 private:
  std::vector<Line> lines_;
  uint32_t handle_;
};

DebugAgentTable TableFor(uint32_t window, uint32_t message, uint32_t param) {
  DebugAgentTable table;
  std::memset(&table, 0xCC, sizeof table);
  table.HostWindow = window;
  table.ReportMessageId = message;
  table.ReportParam = param;
  return table;
}

TEST(GetYGR, WritesNameAndSlotsAndKeepsTheReportTarget) {
  ReportWindow window;
  DebugAgentTable table = TableFor(window.handle(), 0x401, 7);
  GetYGR(&table);
  EXPECT_STREQ(table.AgentName, "JtagMkII DebugAgent For Quorvale");
  EXPECT_EQ(static_cast<unsigned char>(table.AgentName[33]), 0xCC);
  EXPECT_EQ(table.ReturnZero(), 0);
  EXPECT_STREQ(table.GetErrorText(), "No Error!");
  mkii::ReportToHost("value %d\r\n", 5);
  ASSERT_EQ(window.lines().size(), 1u);
  EXPECT_EQ(window.lines()[0].message, 0x401u);
  EXPECT_EQ(window.lines()[0].param, 7u);
  EXPECT_EQ(window.lines()[0].text, "value 5\r\n");
}

TEST(GetYGR, SecondCallRedirectsReportsAndWindowZeroDropsThem) {
  ReportWindow first;
  ReportWindow second;
  DebugAgentTable table = TableFor(first.handle(), 0x401, 1);
  GetYGR(&table);
  table = TableFor(second.handle(), 0x402, 9);
  GetYGR(&table);
  mkii::ReportToHost("x");
  EXPECT_TRUE(first.lines().empty());
  ASSERT_EQ(second.lines().size(), 1u);
  EXPECT_EQ(second.lines()[0].param, 9u);

  table = TableFor(0, 0x402, 9);
  GetYGR(&table);
  EXPECT_EQ(mkii::ReportToHost("dropped"), 0);
  EXPECT_EQ(second.lines().size(), 1u);
}

TEST(ReportToHost, CutsALongLineAt2047Bytes) {
  ReportWindow window;
  DebugAgentTable table = TableFor(window.handle(), 0x401, 0);
  GetYGR(&table);
  const std::string longText(5000, 'x');
  mkii::ReportToHost("%s", longText.c_str());
  ASSERT_EQ(window.lines().size(), 1u);
  EXPECT_EQ(window.lines()[0].text, std::string(2047, 'x'));
}

}  // namespace
