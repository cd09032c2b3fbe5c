// SPDX-License-Identifier: GPL-3.0-or-later
// info: what the emulator and the part say of themselves, with the fuses and lock byte decoded.
#include "tools/mkii/info_operation.h"

#include <optional>
#include <string>
#include <vector>

#include "link/emulator_device.h"
#include "link/replay_access.h"
#include "programming/text.h"
#include "sim/emulator/bench.h"

namespace mkii::cli {
namespace {

std::string EmulatorFirmware(const EmulatorIdentity::Processor& processor) {
  return Format("%u.%02u", processor.firmwareMajor, processor.firmwareMinor);
}

Json ProcessorJson(const EmulatorIdentity::Processor& processor) {
  return Json::Object()
      .Set("firmware", EmulatorFirmware(processor))
      .Set("boot_loader", processor.bootLoader)
      .Set("hardware", processor.hardware);
}

constexpr char kCpuCoreModel[] = "CPU core (simavr)";

// Whether the simulated target runs its program; noted in the trace, so a replay of it says
// the same (the simulator itself is not there then).
void ShowSimulation(const OperationContext& context, Json& record) {
  std::string model;
  if (const auto replay = usb::RequestedReplay()) {
    model = replay->Note("simulation").value_or("not noted in the trace");
  } else {
    sim::SimulatedEmulator& emulator = sim::Bench::Instance().Emulator();
    model = emulator.Target().ExecutesCode()
                ? std::string(kCpuCoreModel)
                : std::string("memory only (") + sim::MemoryOnlyReason(emulator.Profile()) + ")";
    NoteInProtocolTrace("simulation " + model);
  }
  context.output.Line("Simulation  " + model);
  record.Set("simulation", model == kCpuCoreModel ? "core" : "memory");
}

void ShowEmulator(const OperationContext& context, Json& record) {
  const EmulatorIdentity& emulator = context.session.Emulator();
  context.output.Line("Emulator    " + emulator.deviceId + (context.simulated ? " (simulated)" : "") +
                      ", serial number " + emulator.serialNumber);
  context.output.Line(Format("Firmware    master %s, slave %s (boot loaders 0x%02X, 0x%02X; hardware %u, %u)",
                             EmulatorFirmware(emulator.master).c_str(), EmulatorFirmware(emulator.slave).c_str(),
                             emulator.master.bootLoader, emulator.slave.bootLoader, emulator.master.hardware,
                             emulator.slave.hardware));
  if (context.simulated) ShowSimulation(context, record);
  record.Set("emulator", Json::Object()
                             .Set("device_id", emulator.deviceId)
                             .Set("simulated", context.simulated)
                             .Set("serial_number", emulator.serialNumber)
                             .Set("protocol_version", emulator.protocolVersion)
                             .Set("master", ProcessorJson(emulator.master))
                             .Set("slave", ProcessorJson(emulator.slave)));
}

void ShowPart(const OperationContext& context, Json& record) {
  const ProgrammingSession& session = context.session;
  const uint32_t id = session.JtagId();
  context.output.Line("Part        " + std::string(session.Part().name) +
                      (session.PartDetected() ? " (detected)" : " (named with --device)"));
  if (session.DetectionNote()) context.output.Line("Detection   " + *session.DetectionNote());
  context.output.Line("Signature   " + HexBytes(session.Signature()));
  if (session.Interface() == ProgrammingInterface::Isp) {
    context.output.Line(Format("Interface   ISP, SCK %u kHz", session.IspClockKhz()));
  } else {
    context.output.Line(Format("JTAG ID     0x%08X (part number 0x%04X, revision %u, manufacturer 0x%03X)", id,
                               (id >> 12) & 0xFFFF, id >> 28, (id >> 1) & 0x7FF));
  }
  const std::optional<uint16_t> voltage = session.TargetVoltageMv();
  context.output.Line(voltage ? Format("Target      %.2f V", *voltage / 1000.0) : "Target      voltage unknown");
  record.Set("part", session.Part().name)
      .Set("detected", session.PartDetected())
      .Set("signature", HexBytes(session.Signature()))
      .Set("interface", session.Interface() == ProgrammingInterface::Isp ? "isp" : "jtag")
      .Set("jtag_id", id)
      .Set("target_voltage_mv", voltage ? Json(*voltage) : Json());
}

}  // namespace

void ShowInfo(const OperationContext& context) {
  context.reports.Discard();
  Json& record = context.output.Operation("info");
  ShowEmulator(context, record);
  ShowPart(context, record);
  const std::vector<uint8_t> fuses = ReadFuseBytes(context.session);
  const uint8_t lock = ReadLockByte(context.session);
  ShowFuses(context, fuses);
  ShowLock(context, lock);
  record.Set("fuses", FuseJson(context.session, fuses)).Set("lock", LockJson(context.session, lock)).Set("ok", true);
}

}  // namespace mkii::cli
