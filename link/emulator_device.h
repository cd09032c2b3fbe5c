// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The process's one USB link to the emulator. Created by the first command that needs
// it (which waits up to 2 s for the emulator to attach), released by Disconnect.

#include <cstdint>
#include <string>

#include "link/usb_access.h"

namespace mkii {

class EmulatorDevice;

// The instance, created on first use; nullptr only when it could not be created.
EmulatorDevice* GetEmulatorDevice();
// Shuts the link down and destroys the instance; the next GetEmulatorDevice sets up anew.
void ReleaseEmulatorDevice();
// The USB layer's text for a status, for the user.
std::string Stat2Str(usb::Status status);

inline constexpr uint32_t kBulkWriteTimeoutMs = 2000;

class EmulatorDevice {
 public:
  // One frame out (time-out 2000 ms).
  usb::Status BulkWrite(const uint8_t* data, uint32_t count, uint32_t& transferred);
  // One transfer in: whatever it delivered, at most size bytes.
  usb::Status BulkRead(uint8_t* buffer, uint32_t size, uint32_t& received, uint32_t timeoutMs);
  bool IsReady() const;
  // (the link helper fills in the rest)
};

}  // namespace mkii
