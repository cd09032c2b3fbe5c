// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/device_descriptor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/commands/command_fixture.h"

namespace mkii::testing {
namespace {

using sim::FaultRule;

StoredDeviceDescriptor DescriptorWith(uint16_t pageSize, uint16_t pageCount, uint16_t extension) {
  StoredDeviceDescriptor descriptor;
  for (size_t i = 0; i < kDeviceDescriptorSize; ++i) descriptor.bytes[i] = static_cast<uint8_t>(i);
  descriptor.bytes[243] = static_cast<uint8_t>(pageSize);
  descriptor.bytes[244] = static_cast<uint8_t>(pageSize >> 8);
  descriptor.bytes[281] = static_cast<uint8_t>(pageCount);
  descriptor.bytes[282] = static_cast<uint8_t>(pageCount >> 8);
  descriptor.bytes[296] = static_cast<uint8_t>(extension);
  descriptor.bytes[297] = static_cast<uint8_t>(extension >> 8);
  return descriptor;
}

class DeviceDescriptorTest : public CommandTest {};

TEST_F(DeviceDescriptorTest, BodyIsTheBlockAndEndsInTheExtension) {
  const StoredDeviceDescriptor descriptor = DescriptorWith(256, 512, 0x1234);
  ASSERT_EQ(SetDeviceDescriptor(descriptor), kStatusOk);
  const std::vector<uint8_t> body = SentBodies().back();
  ASSERT_EQ(body.size(), 299u);
  EXPECT_EQ(body[0], 0x0C);
  EXPECT_TRUE(std::equal(descriptor.bytes.begin(), descriptor.bytes.end(), body.begin() + 1));
  EXPECT_EQ(body[297], 0x34);
  EXPECT_EQ(body[298], 0x12);
}

TEST_F(DeviceDescriptorTest, CacheIsSizedFromPageCountAndPageSize) {
  ASSERT_EQ(SetDeviceDescriptor(DescriptorWith(256, 512, 0)), kStatusOk);
  ASSERT_NE(GetFlashPageCache(), nullptr);
  EXPECT_EQ(GetFlashPageCache()->PageCount(), 512u);
  EXPECT_EQ(GetFlashPageCache()->PageSize(), 256u);
  EXPECT_EQ(GetFlashPageCache()->ImageBytes(), 131072u);
  EXPECT_EQ(GetFlashPageCache()->ValidMapSize(), 64u);
}

TEST_F(DeviceDescriptorTest, CacheIsReplacedEvenWhenTheLinkFails) {
  ASSERT_EQ(SetDeviceDescriptor(DescriptorWith(256, 512, 0)), kStatusOk);
  const std::vector<uint8_t> page(256, 0x5A);
  GetFlashPageCache()->StorePage(3, page);
  sim::Bench::Instance().Unplug(0);
  // The detach arrives on the backend's thread; wait for the link to notice.
  for (int i = 0; i < 200 && GetEmulatorDevice()->IsReady(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(GetEmulatorDevice()->IsReady());
  EXPECT_EQ(SetDeviceDescriptor(DescriptorWith(128, 9, 0)), kStatusTransferFailed);
  EXPECT_EQ(report_.Lines(), std::vector<std::string>(2, TransferLine(usb::kNotReady)));
  ASSERT_NE(GetFlashPageCache(), nullptr);
  EXPECT_EQ(GetFlashPageCache()->PageCount(), 9u);
  EXPECT_EQ(GetFlashPageCache()->ValidMapSize(), 2u);
  EXPECT_FALSE(GetFlashPageCache()->IsPageValid(3));
}

TEST_F(DeviceDescriptorTest, CacheIsReplacedWhenTheEmulatorRefuses) {
  Emulator().AddFaultRule(FaultRule::RespondWith(sim::kRspFailed).OnCommand(sim::kCmndSetDeviceDescriptor));
  EXPECT_EQ(SetDeviceDescriptor(DescriptorWith(64, 16, 0)), kStatusFailed);
  ASSERT_NE(GetFlashPageCache(), nullptr);
  EXPECT_EQ(GetFlashPageCache()->PageCount(), 16u);
  EXPECT_TRUE(report_.Lines().empty());
}

TEST(FlashPageCache, ValidBitsAndImages) {
  FlashPageCache cache(9, 4);
  EXPECT_EQ(cache.ValidMapSize(), 2u);
  EXPECT_FALSE(cache.IsPageValid(8));
  cache.StorePage(8, std::vector<uint8_t>{1, 2, 3, 4});
  cache.StorePage(9, std::vector<uint8_t>{1, 2, 3, 4});  // beyond the count: ignored
  EXPECT_TRUE(cache.IsPageValid(8));
  EXPECT_FALSE(cache.IsPageValid(9));
  std::array<uint8_t, 2> middle{};
  cache.CopyFromPage(8, 1, middle);
  EXPECT_EQ(middle, (std::array<uint8_t, 2>{2, 3}));
  EXPECT_THROW(cache.CopyFromPage(8, 3, middle), std::out_of_range);
  EXPECT_THROW(cache.StorePage(0, std::vector<uint8_t>{1}), std::out_of_range);

  cache.InvalidatePage(8);
  EXPECT_FALSE(cache.IsPageValid(8));
  cache.StorePage(7, std::vector<uint8_t>{1, 2, 3, 4});
  cache.InvalidateAll();
  EXPECT_FALSE(cache.IsPageValid(7));
  std::array<uint8_t, 4> erased{};
  cache.CopyFromPage(7, 0, erased);
  EXPECT_EQ(erased, (std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(FlashPageCache, NoPagesMeansNoImagesAndNoMap) {
  const auto cache = CreateFlashPageCache(0, 256);
  EXPECT_EQ(cache->ImageBytes(), 0u);
  EXPECT_EQ(cache->ValidMapSize(), 0u);
  EXPECT_FALSE(cache->IsPageValid(0));
}

}  // namespace
}  // namespace mkii::testing
