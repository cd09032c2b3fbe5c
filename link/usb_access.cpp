// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/usb_access.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "sim/simulated_usb.h"
#ifdef _WIN32
#include "link/winusb_access.h"
#else
#include "link/libusb_access.h"
#endif

namespace mkii::usb {
namespace {

std::mutex factoryMutex;
UsbAccessFactory installedFactory;

UsbAccessFactory InstalledFactory() {
  std::lock_guard lock(factoryMutex);
  return installedFactory;
}

// Real hardware: WinUSB on Windows, libusb elsewhere.
#ifdef _WIN32
constexpr char kHardwareBackend[] = "winusb";
std::unique_ptr<UsbAccess> CreateHardwareAccess() { return CreateWinUsbAccess(); }
#else
constexpr char kHardwareBackend[] = "libusb";
std::unique_ptr<UsbAccess> CreateHardwareAccess() { return CreateLibusbAccess(); }
#endif

std::string_view RequestedBackend() {
  const char* value = std::getenv("MKII_USB");
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

void InstallUsbAccessFactory(UsbAccessFactory factory) {
  std::lock_guard lock(factoryMutex);
  installedFactory = std::move(factory);
}

std::string HardwareBackendName() { return kHardwareBackend; }

std::string UsbBackendName() {
  if (InstalledFactory()) return "installed";
  return RequestedBackend() == "sim" ? "sim" : kHardwareBackend;
}

std::unique_ptr<UsbAccess> CreateUsbAccess() {
  if (UsbAccessFactory factory = InstalledFactory()) return factory();
  const std::string_view requested = RequestedBackend();
  if (requested == "sim") return sim::CreateSimulatedUsbAccess();
  if (!requested.empty() && requested != kHardwareBackend) {
    // A misspelt choice would otherwise silently talk to real hardware.
    std::printf("MKII_USB=%.*s is not a known USB backend (use \"sim\" or \"%s\"); using %s\n",
                static_cast<int>(requested.size()), requested.data(), kHardwareBackend, kHardwareBackend);
  }
  return CreateHardwareAccess();
}

}  // namespace mkii::usb
