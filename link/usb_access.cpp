// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/usb_access.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "link/libusb_access.h"
#include "sim/simulated_usb.h"

namespace mkii::usb {
namespace {

std::mutex factoryMutex;
UsbAccessFactory installedFactory;

UsbAccessFactory InstalledFactory() {
  std::lock_guard lock(factoryMutex);
  return installedFactory;
}

std::string_view RequestedBackend() {
  const char* value = std::getenv("MKII_USB");
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

void InstallUsbAccessFactory(UsbAccessFactory factory) {
  std::lock_guard lock(factoryMutex);
  installedFactory = std::move(factory);
}

std::string UsbBackendName() {
  if (InstalledFactory()) return "installed";
  return RequestedBackend() == "sim" ? "sim" : "libusb";
}

std::unique_ptr<UsbAccess> CreateUsbAccess() {
  if (UsbAccessFactory factory = InstalledFactory()) return factory();
  const std::string_view requested = RequestedBackend();
  if (requested == "sim") return sim::CreateSimulatedUsbAccess();
  if (!requested.empty() && requested != "libusb") {
    // A misspelt choice would otherwise silently talk to real hardware.
    std::printf("MKII_USB=%.*s is not a known USB backend (use \"sim\" or \"libusb\"); using libusb\n",
                static_cast<int>(requested.size()), requested.data());
  }
  return CreateLibusbAccess();
}

}  // namespace mkii::usb
