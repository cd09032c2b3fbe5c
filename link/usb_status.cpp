// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstdio>

#include "link/usb_access.h"

namespace mkii::usb {

std::string CommonStatusText(Status status) {
  switch (status) {
    case kSuccess:
      return "Success";
    case kNotReady:
      return "The emulator is not connected (no JTAGICE mkII found on USB, or it was unplugged); "
             "check the USB cable and that the emulator is powered";
    case kInvalidParameter:
      return "Nothing to transfer (no buffer, or a length of 0)";
    case kDriverNameFailed:
      return "The USB access layer could not be started";
    case kTimeout:
      return "The emulator did not answer in time (USB transfer timed out)";
    case kInsufficientResources:
      return "Not enough memory for the USB link";
    default:
      break;
  }
  char text[64];
  std::snprintf(text, sizeof text, "USB error 0x%08X", static_cast<unsigned>(status));
  return text;
}

}  // namespace mkii::usb
