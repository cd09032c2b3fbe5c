// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/usb_access.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "link/replay_access.h"

#ifdef _WIN32
#include "link/winusb_access.h"
#else
#include "link/libusb_access.h"
#endif

namespace mkii::usb {
namespace {

// Real hardware: WinUSB on Windows, libusb elsewhere.
#ifdef _WIN32
constexpr char kHardwareBackend[] = "winusb";
std::unique_ptr<UsbAccess> CreateHardwareAccess() { return CreateWinUsbAccess(); }
#else
constexpr char kHardwareBackend[] = "libusb";
std::unique_ptr<UsbAccess> CreateHardwareAccess() { return CreateLibusbAccess(); }
#endif

// A function-local registry: backends register from static objects of other archives,
// whose initialisation order is unknown.
struct Registry {
  std::mutex mutex;
  UsbAccessFactory installed;
  std::map<std::string, UsbAccessFactory, std::less<>> backends{{kHardwareBackend, CreateHardwareAccess},
                                                                {kReplayBackendName, CreateRequestedReplayAccess}};
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

std::string_view RequestedChoice() {
  const char* value = std::getenv("MKII_USB");
  return value ? std::string_view(value) : std::string_view();
}

// The backend's name: MKII_USB up to its first ':' ("replay:t.trace" names "replay").
std::string_view RequestedBackend() { return RequestedChoice().substr(0, RequestedChoice().find(':')); }

std::string KnownNames() {
  std::string names;
  for (const auto& name : UsbBackendNames()) names += (names.empty() ? "\"" : ", \"") + name + "\"";
  return names;
}

}  // namespace

void RegisterUsbBackend(std::string name, UsbAccessFactory factory) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.backends[std::move(name)] = std::move(factory);
}

std::vector<std::string> UsbBackendNames() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  std::vector<std::string> names;
  for (const auto& [name, factory] : registry.backends) names.push_back(name);
  return names;
}

void InstallUsbAccessFactory(UsbAccessFactory factory) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.installed = std::move(factory);
}

std::string HardwareBackendName() { return kHardwareBackend; }

std::string_view UsbBackendArgument() {
  const std::string_view choice = RequestedChoice();
  const size_t colon = choice.find(':');
  return colon == std::string_view::npos ? std::string_view() : choice.substr(colon + 1);
}

std::string UsbBackendName() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  if (registry.installed) return "installed";
  const std::string_view requested = RequestedBackend();
  return registry.backends.contains(requested) ? std::string(requested) : kHardwareBackend;
}

std::unique_ptr<UsbAccess> CreateUsbAccess() {
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mutex);
  if (registry.installed) {
    UsbAccessFactory installed = registry.installed;
    lock.unlock();
    return installed();
  }
  const std::string_view requested = RequestedBackend();
  const auto found = registry.backends.find(requested.empty() ? std::string_view(kHardwareBackend) : requested);
  UsbAccessFactory factory = found != registry.backends.end() ? found->second : registry.backends.at(kHardwareBackend);
  lock.unlock();
  if (found == registry.backends.end()) {
    // A misspelt choice would otherwise silently talk to real hardware.
    const std::string_view choice = RequestedChoice();
    std::printf("MKII_USB=%.*s is not a known USB backend (use %s); using %s\n", static_cast<int>(choice.size()),
                choice.data(), KnownNames().c_str(), kHardwareBackend);
  }
  return factory();
}

}  // namespace mkii::usb
