// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace mkii::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A stream into memory and a clock the test moves.
class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { stream_ = open_memstream(&buffer_, &size_); }
  void TearDown() override {
    if (stream_) std::fclose(stream_);
    std::free(buffer_);
  }
  std::string Text() {
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }
  Progress::Clock Clock() {
    return [this] { return std::chrono::steady_clock::time_point{} + now_; };
  }

  std::FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::chrono::milliseconds now_{0};
};

TEST_F(ProgressTest, ShortOperationsShowNothing) {
  Progress progress(stream_, ProgressStyle::Lines, "Programming flash", 4096, Clock());
  now_ = 900ms;
  progress.Update(4096);
  progress.Finish();
  EXPECT_THAT(Text(), IsEmpty());
}

TEST_F(ProgressTest, LinesAtMostOncePerSecondThenTheEnd) {
  Progress progress(stream_, ProgressStyle::Lines, "Reading flash", 131072, Clock());
  now_ = 1000ms;
  progress.Update(65536);
  now_ = 1500ms;
  progress.Update(98304);  // within the second: no line
  now_ = 2000ms;
  progress.Finish();
  EXPECT_EQ(Text(),
            "Reading flash: 64.0/128.0 KiB (50%), 64.0 KiB/s\n"
            "Reading flash: 96.0/128.0 KiB (75%), 48.0 KiB/s, done\n");
}

TEST_F(ProgressTest, BarRedrawsInPlaceAndEndsTheLine) {
  {
    Progress progress(stream_, ProgressStyle::Bar, "Verifying flash", 1024, Clock());
    now_ = 1200ms;
    progress.Update(512);
    now_ = 1400ms;
    progress.Update(768);
  }  // left without Finish: the line is ended all the same
  const std::string text = Text();
  EXPECT_THAT(text, StartsWith("\rVerifying flash [###############---------------]  50%"));
  EXPECT_THAT(text, HasSubstr("\rVerifying flash [######################--------]  75%"));
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace mkii::cli
