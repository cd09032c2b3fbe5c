// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/emulator_list.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "link/emulator_device.h"
#include "link/usb_access.h"
#include "platform/environment.h"
#include "programming/cli_error.h"
#include "programming/programming_session.h"
#include "programming/text.h"
#include "tools/mkii/hardware_hint.h"
#include "tools/mkii/link_environment.h"

namespace mkii::cli {
namespace {

// Devices present are announced soon after the backend starts; later ones are not looked for.
constexpr std::chrono::milliseconds kAnnounceWait{300};

std::set<std::string> AttachedSerialNumbers() {
  std::mutex mutex;
  std::set<std::string> serials;
  const std::unique_ptr<usb::UsbAccess> usb = usb::CreateUsbAccess();
  usb::DeviceListener listener{[&](usb::DeviceHandle, const usb::DeviceInfo& info) {
                                 const std::lock_guard lock(mutex);
                                 serials.insert(info.serialNumber);
                                 return false;  // only looked at, not taken
                               },
                               [](usb::DeviceHandle) {}};
  if (const usb::Status status = usb->Init(usb::MatchEntry{}, std::move(listener)); status != usb::kSuccess) {
    throw TargetError("no JTAGICE mkII found: the USB devices could not be listed (" + usb->StatusText(status) + ")");
  }
  std::this_thread::sleep_for(kAnnounceWait);
  usb->Uninit();
  const std::lock_guard lock(mutex);
  return serials;
}

std::string Firmware(const EmulatorIdentity::Processor& processor) {
  return Format("%u.%02u", processor.firmwareMajor, processor.firmwareMinor);
}

}  // namespace

void ListEmulators(Output& output, bool simulated) {
  Json& record = output.Operation("list");
  Json emulators = Json::Array();
  const std::set<std::string> serials = AttachedSerialNumbers();
  if (serials.empty()) {
    output.Line("No JTAGICE mkII found (" + MissingEmulatorHint() + ")");  // as info and the others say it
  }
  for (const std::string& serial : serials) {
    SetEnvironmentValue(kSerialEnvironmentVariable, serial);
    const EmulatorIdentity identity = ProgrammingSession::IdentifyEmulator();
    output.Line(Format("%s  %s%s, firmware master %s, slave %s", identity.serialNumber.c_str(),
                       identity.deviceId.c_str(), simulated ? " (simulated)" : "", Firmware(identity.master).c_str(),
                       Firmware(identity.slave).c_str()));
    emulators.Push(Json::Object()
                       .Set("serial_number", identity.serialNumber)
                       .Set("device_id", identity.deviceId)
                       .Set("simulated", simulated)
                       .Set("firmware", Firmware(identity.master))
                       .Set("slave_firmware", Firmware(identity.slave)));
  }
  UnsetEnvironmentValue(kSerialEnvironmentVariable);
  record.Set("emulators", std::move(emulators)).Set("ok", true);
}

}  // namespace mkii::cli
