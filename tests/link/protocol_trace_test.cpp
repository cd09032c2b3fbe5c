// SPDX-License-Identifier: GPL-3.0-or-later
// The protocol trace: its line format, and what a real exchange leaves in the file.

#include "link/protocol_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "link/emulator_device.h"
#include "sim/emulator/bench.h"
#include "tests/link/link_test_support.h"

namespace mkii {
namespace {

using namespace std::chrono_literals;

struct FormatCase {
  std::chrono::nanoseconds since;
  TraceDirection direction;
  usb::Status status;
  std::vector<uint8_t> bytes;
  const char* line;
};

TEST(TraceLineTest, FormatsTimeDirectionStatusCountAndHex) {
  const FormatCase cases[] = {
      {412us,
       TraceDirection::Write,
       usb::kSuccess,
       {0x1B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0E, 0x01, 0xF3, 0x97},
       "0.000412 > 0x00000000 11 1b0000010000000e01f397"},
      {1500007us, TraceDirection::Read, usb::kTimeout, {}, "1.500007 < 0x20000015 0"},
      {123s + 1999ns, TraceDirection::Read, usb::kSuccess, {0xAB, 0x01}, "123.000001 < 0x00000000 2 ab01"},
      {0ns, TraceDirection::Write, usb::kNotReady, {0xFF}, "0.000000 > 0x2000000F 1 ff"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(FormatTraceLine(c.since, c.direction, c.status, c.bytes), c.line);
  }
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::ostringstream text;
  for (uint8_t byte : bytes) text << "0123456789abcdef"[byte >> 4] << "0123456789abcdef"[byte & 0xF];
  return text.str();
}

class ProtocolTraceTest : public testing::SimulatedLinkTest {
 protected:
  std::string path =
      ::testing::TempDir() + "mkii_trace_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
  void SetUp() override {
    testing::SimulatedLinkTest::SetUp();
    std::remove(path.c_str());
  }
  void TearDown() override {
    testing::SimulatedLinkTest::TearDown();
    std::remove(path.c_str());
  }
};

TEST_F(ProtocolTraceTest, SignOnExchangeAndAFailedWriteAreAppended) {
  { std::ofstream(path) << "from an earlier session\n"; }
  testing::ScopedEnvironment trace(kTraceEnvironmentVariable, path);
  EmulatorDevice* device = GetEmulatorDevice();
  ASSERT_TRUE(device->IsReady());
  const testing::Exchange signOn = testing::RunExchange(*device, {0x01});
  ASSERT_EQ(signOn.readStatus, usb::kSuccess);
  sim::Bench::Instance().Unplug(0);
  ASSERT_TRUE(testing::WaitUntil([&] { return !device->IsReady(); }));
  uint32_t transferred = 0;
  device->BulkWrite(signOn.sent.data(), static_cast<uint32_t>(signOn.sent.size()), transferred);
  ReleaseEmulatorDevice();

  const std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "from an earlier session");
  EXPECT_TRUE(lines[1].starts_with("# backend ")) << "a note says what the link talked to: " << lines[1];
  const std::regex format(R"(^(\d+\.\d{6}) ([<>]) (0x[0-9A-F]{8}) (\d+)(?: ([0-9a-f]+))?$)");
  struct Expected {
    const char* direction;
    const char* status;
    const std::vector<uint8_t>& bytes;
  };
  const Expected expected[] = {
      {">", "0x00000000", signOn.sent}, {"<", "0x00000000", signOn.received}, {">", "0x2000000F", signOn.sent}};
  double previousTime = 0;
  for (size_t index = 0; index < 3; ++index) {
    SCOPED_TRACE(lines[index + 2]);
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(lines[index + 2], fields, format));
    const double time = std::stod(fields[1]);
    EXPECT_GE(time, previousTime);
    EXPECT_LT(time, 10.0);
    previousTime = time;
    EXPECT_EQ(fields[2], expected[index].direction);
    EXPECT_EQ(fields[3], expected[index].status);
    EXPECT_EQ(std::stoul(fields[4]), expected[index].bytes.size());
    EXPECT_EQ(fields[5], Hex(expected[index].bytes));
  }
  EXPECT_EQ(signOn.received[8], 0x86) << "the read line carries the sign-on reply";
}

TEST_F(ProtocolTraceTest, FileThatCannotBeOpenedIsReportedOnceAndTheLinkWorks) {
  testing::ScopedEnvironment trace(kTraceEnvironmentVariable, "/nonexistent-directory/trace.txt");
  ::testing::internal::CaptureStderr();
  EmulatorDevice* device = GetEmulatorDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(testing::SignsOn(*device));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.rfind("mkii: cannot open the protocol trace file \"/nonexistent-directory/trace.txt\"", 0), 0u)
      << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);
}

}  // namespace
}  // namespace mkii
