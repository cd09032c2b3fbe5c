// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The process-wide bench of simulated emulators: the "USB bus". It outlives every backend
// instance, as hardware outlives a driver session. Backends see each plugged emulator
// attach from their own thread, AttachDelay() after the backend's Init or after the plug.
//
//   auto& bench = mkii::sim::Bench::Instance();
//   bench.Reset();                       // one fresh default emulator, plugged
//   bench.Emulator().AddFaultRule(...);
//   bench.Unplug(0); bench.Replug(0);
//
// Thread-safe. References from Emulator() stay valid until the next Reset().

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device_profiles.h"
#include "sim/emulator/simulated_emulator.h"

namespace mkii::sim {

inline constexpr std::chrono::milliseconds kDefaultAttachDelay{5};

// What a backend hears from the bench (called with the bench's lock held: only queue work).
class BenchObserver {
 public:
  virtual ~BenchObserver() = default;
  virtual void OnPlugged(const std::shared_ptr<SimulatedEmulator>& emulator, std::chrono::milliseconds delay) = 0;
  virtual void OnUnplugged(const std::shared_ptr<SimulatedEmulator>& emulator) = 0;
};

class Bench {
 public:
  static Bench& Instance();
  // For a library's end with its process (not an unload): the exit handler then saves the
  // chips but keeps the emulators, whose CPU cores' threads are gone already, so that
  // destroying one would wait for its thread for good. The process's memory goes with it.
  static void KeepEmulatorsAtExit();

  // Back to one fresh default emulator plugged (profile and state file from the
  // environment), no fault rules, empty logs, default attach delay. Emulators of before are
  // unplugged first, so live backends see them detach.
  void Reset();
  // The same with this one emulator (e.g. a memory-only target, or another part).
  void Reset(EmulatorOptions options);

  size_t Count() const;                           // emulators on the bench, plugged or not
  SimulatedEmulator& Emulator(size_t index = 0);  // throws std::out_of_range
  std::shared_ptr<SimulatedEmulator> Shared(size_t index = 0);

  // Another emulator (e.g. a second one), plugged in; returns its index. An empty serial
  // number gets the next free one ("070000000002", ...). Throws std::invalid_argument for a
  // serial number that is not 12 hex digits.
  size_t Plug(const DeviceProfile& profile = DefaultDeviceProfile(), std::string serialNumber = {});
  size_t Plug(EmulatorOptions options);
  void Unplug(size_t index);
  // The emulator unplugged by a fault rule; one that is not on the bench just loses power.
  void Unplug(SimulatedEmulator& emulator);
  void Replug(size_t index);
  // The emulator plugged back in after a fault rule unplugged it (on the bench only).
  void Replug(SimulatedEmulator& emulator);
  void UnplugAll();  // no emulator at all: every one of them unplugged
  bool IsPlugged(size_t index) const;

  // Time from a backend's Init (or from a plug) to the attach notification.
  void SetAttachDelay(std::chrono::milliseconds delay);
  std::chrono::milliseconds AttachDelay() const;

  // Backends register while initialised; the observer hears at once of every plugged emulator.
  void AddObserver(BenchObserver* observer);
  void RemoveObserver(BenchObserver* observer);

 private:
  Bench();
  std::string NextSerialNumber() const;
  void NotifyPlugged(const std::shared_ptr<SimulatedEmulator>& emulator);
  void NotifyUnplugged(const std::shared_ptr<SimulatedEmulator>& emulator);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SimulatedEmulator>> emulators_;
  std::vector<BenchObserver*> observers_;
  std::chrono::milliseconds attachDelay_ = kDefaultAttachDelay;
};

}  // namespace mkii::sim
