// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/link/link_test_support.h"

#include <cstdlib>
#include <thread>

#include "link/frame.h"
#include "sim/emulator/bench.h"
#include "sim/emulator/protocol_codes.h"
#include "sim/emulator/simulated_usb.h"

namespace mkii::testing {

void SimulatedLinkTest::SetUp() {
  sim::Bench::Instance().Reset();
  usb::InstallUsbAccessFactory([] { return sim::CreateSimulatedUsbAccess(); });
}

void SimulatedLinkTest::TearDown() {
  ReleaseEmulatorDevice();
  usb::InstallUsbAccessFactory({});
  sim::Bench::Instance().Reset();
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Exchange RunExchange(EmulatorDevice& device, const std::vector<uint8_t>& body, uint32_t readSize) {
  Exchange exchange;
  exchange.sent = EncodeFrame(NextSequenceNumber(), body);
  uint32_t transferred = 0;
  exchange.writeStatus =
      device.BulkWrite(exchange.sent.data(), static_cast<uint32_t>(exchange.sent.size()), transferred);
  exchange.received.resize(readSize);
  uint32_t received = 0;
  exchange.readStatus = device.BulkRead(exchange.received.data(), readSize, received, 1000);
  exchange.received.resize(received);
  return exchange;
}

::testing::AssertionResult SignsOn(EmulatorDevice& device) {
  const Exchange exchange = RunExchange(device, {sim::kCmndSignOn});
  if (exchange.writeStatus != usb::kSuccess || exchange.readStatus != usb::kSuccess) {
    return ::testing::AssertionFailure() << "write " << Stat2Str(exchange.writeStatus) << ", read "
                                         << Stat2Str(exchange.readStatus);
  }
  const auto reply = DecodeFrame(exchange.received);
  const auto sent = DecodeFrame(exchange.sent);
  if (!reply || reply->body.empty()) return ::testing::AssertionFailure() << "no valid reply frame";
  if (reply->sequence != sent->sequence) return ::testing::AssertionFailure() << "reply to another command";
  if (reply->body[0] != sim::kRspSignOn) return ::testing::AssertionFailure() << "response " << int(reply->body[0]);
  return ::testing::AssertionSuccess();
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value.empty()) {
    unsetenv(name_.c_str());
  } else {
    setenv(name_.c_str(), value.c_str(), 1);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace mkii::testing
