// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The USB access layer on libusb-1.0, for real emulators: hotplug attach and detach (or one
// enumeration at start where the platform has no hotplug), an event thread of its own,
// interface 0 claimed on attach, bulk transfers.

#include <memory>

#include "link/usb_access.h"

namespace mkii::usb {

// libusb's errors become kLibusbStatusBase plus the negated error code; a time-out is kTimeout.
inline constexpr Status kLibusbStatusBase = 0x20100000;

Status StatusFromLibusbError(int error);
// Names the libusb error of such a status; the shared texts for any other status.
std::string LibusbStatusText(Status status);

std::unique_ptr<UsbAccess> CreateLibusbAccess();

}  // namespace mkii::usb
