// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/emulator/bench.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "sim/chip/state_file.h"

namespace mkii::sim {
namespace {
std::atomic<bool> keepEmulatorsAtExit{false};
}  // namespace

void Bench::KeepEmulatorsAtExit() { keepEmulatorsAtExit = true; }

Bench& Bench::Instance() {
  // Never destroyed: backends living in other static objects may still unregister at exit.
  // The state files are written by an exit handler instead.
  static Bench* const bench = [] {
    auto* created = new Bench();
    std::atexit([] {
      auto& self = Instance();
      std::lock_guard lock(self.mutex_);
      for (const auto& emulator : self.emulators_) emulator->SaveState();
      ReleaseStateFileLocks();
      if (keepEmulatorsAtExit) return;
      // Their memories go too (the ATmega128's: 140 KiB), or a host that unloads and reloads
      // the library keeps every load's chip; a backend that still holds one keeps it alive.
      self.emulators_.clear();
    });
    return created;
  }();
  return *bench;
}

Bench::Bench() { emulators_.push_back(std::make_shared<SimulatedEmulator>(OptionsFromEnvironment())); }

void Bench::Reset() { Reset(OptionsFromEnvironment()); }

void Bench::Reset(EmulatorOptions options) {
  std::lock_guard lock(mutex_);
  for (const auto& emulator : emulators_) {
    if (emulator->IsPlugged()) {
      emulator->SetPlugged(false);  // also writes its state file when memory changed
      NotifyUnplugged(emulator);
    }
  }
  emulators_.clear();
  attachDelay_ = kDefaultAttachDelay;
  auto fresh = std::make_shared<SimulatedEmulator>(std::move(options));
  emulators_.push_back(fresh);
  NotifyPlugged(fresh);
}

size_t Bench::Count() const {
  std::lock_guard lock(mutex_);
  return emulators_.size();
}

SimulatedEmulator& Bench::Emulator(size_t index) { return *Shared(index); }

std::shared_ptr<SimulatedEmulator> Bench::Shared(size_t index) {
  std::lock_guard lock(mutex_);
  if (index >= emulators_.size()) {
    throw std::out_of_range("no simulated emulator " + std::to_string(index) + " on the bench (" +
                            std::to_string(emulators_.size()) + " there)");
  }
  return emulators_[index];
}

std::string Bench::NextSerialNumber() const {
  for (unsigned number = 1;; ++number) {
    char serial[13];
    std::snprintf(serial, sizeof serial, "07%010X", number);
    const bool taken = std::ranges::any_of(emulators_, [&](const auto& e) { return e->SerialNumber() == serial; });
    if (!taken) return serial;
  }
}

size_t Bench::Plug(const DeviceProfile& profile, std::string serialNumber) {
  EmulatorOptions options;
  options.profile = &profile;
  options.serialNumber = std::move(serialNumber);
  return Plug(std::move(options));
}

size_t Bench::Plug(EmulatorOptions options) {
  std::lock_guard lock(mutex_);
  if (options.serialNumber.empty()) options.serialNumber = NextSerialNumber();
  auto emulator = std::make_shared<SimulatedEmulator>(std::move(options));
  emulators_.push_back(emulator);
  NotifyPlugged(emulator);
  return emulators_.size() - 1;
}

void Bench::Unplug(size_t index) {
  auto emulator = Shared(index);
  std::lock_guard lock(mutex_);
  if (!emulator->IsPlugged()) return;
  emulator->SetPlugged(false);
  NotifyUnplugged(emulator);
}

void Bench::Unplug(SimulatedEmulator& emulator) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : emulators_) {
    if (entry.get() != &emulator) continue;
    if (!entry->IsPlugged()) return;
    entry->SetPlugged(false);
    NotifyUnplugged(entry);
    return;
  }
  emulator.SetPlugged(false);
}

void Bench::Replug(size_t index) {
  auto emulator = Shared(index);
  std::lock_guard lock(mutex_);
  if (emulator->IsPlugged()) {
    emulator->SetPlugged(false);
    NotifyUnplugged(emulator);
  }
  emulator->SetPlugged(true);
  NotifyPlugged(emulator);
}

void Bench::Replug(SimulatedEmulator& emulator) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : emulators_) {
    if (entry.get() != &emulator || entry->IsPlugged()) continue;
    entry->SetPlugged(true);
    NotifyPlugged(entry);
  }
}

void Bench::UnplugAll() {
  std::lock_guard lock(mutex_);
  for (const auto& emulator : emulators_) {
    if (!emulator->IsPlugged()) continue;
    emulator->SetPlugged(false);
    NotifyUnplugged(emulator);
  }
}

bool Bench::IsPlugged(size_t index) const {
  std::lock_guard lock(mutex_);
  return index < emulators_.size() && emulators_[index]->IsPlugged();
}

void Bench::SetAttachDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  attachDelay_ = delay;
}

std::chrono::milliseconds Bench::AttachDelay() const {
  std::lock_guard lock(mutex_);
  return attachDelay_;
}

void Bench::AddObserver(BenchObserver* observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(observer);
  for (const auto& emulator : emulators_) {
    if (emulator->IsPlugged()) observer->OnPlugged(emulator, attachDelay_);
  }
}

void Bench::RemoveObserver(BenchObserver* observer) {
  std::lock_guard lock(mutex_);
  std::erase(observers_, observer);
}

void Bench::NotifyPlugged(const std::shared_ptr<SimulatedEmulator>& emulator) {
  for (auto* observer : observers_) observer->OnPlugged(emulator, attachDelay_);
}

void Bench::NotifyUnplugged(const std::shared_ptr<SimulatedEmulator>& emulator) {
  for (auto* observer : observers_) observer->OnUnplugged(emulator);
}

}  // namespace mkii::sim
