// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the link tests share: a fixture on the simulated bench and a sign-on exchange.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/emulator_device.h"

namespace mkii::testing {

// The bench back to one plugged emulator, the simulated backend installed; the link
// released and the backend choice restored afterwards.
class SimulatedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Polls until the condition holds or the time is up; the condition's last answer.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

struct Exchange {
  usb::Status writeStatus = usb::kSuccess;
  usb::Status readStatus = usb::kSuccess;
  std::vector<uint8_t> sent;
  std::vector<uint8_t> received;
};

// One command frame out and one transfer in.
Exchange RunExchange(EmulatorDevice& device, const std::vector<uint8_t>& body, uint32_t readSize = 512);
// A sign-on whose reply is a valid frame with the command's number and the sign-on response.
::testing::AssertionResult SignsOn(EmulatorDevice& device);

// Sets an environment variable for the scope (unset when value is empty), then restores it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::string& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace mkii::testing
