// SPDX-License-Identifier: GPL-3.0-or-later
// The target model without a CPU core: every memory is a byte vector.

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

#include "sim/chip/target_model.h"

namespace mkii::sim {
namespace {

class MemoryTargetModel final : public TargetModel {
 public:
  explicit MemoryTargetModel(const DeviceProfile& profile) : profile_(profile) { FactoryReset(); }

  const DeviceProfile& Profile() const override { return profile_; }

  uint32_t Size(TargetMemory memory) const override {
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(Bytes(memory).size());
  }

  std::vector<uint8_t> Read(TargetMemory memory, uint32_t address, uint32_t length) const override {
    std::lock_guard lock(mutex_);
    const auto& bytes = Bytes(memory);
    CheckRange(bytes, address, length);
    return {bytes.begin() + address, bytes.begin() + address + length};
  }

  void Write(TargetMemory memory, uint32_t address, std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    auto& bytes = Bytes(memory);
    CheckRange(bytes, address, data.size());
    std::ranges::copy(data, bytes.begin() + address);
  }

  void Fill(TargetMemory memory, uint8_t value) override {
    std::lock_guard lock(mutex_);
    std::ranges::fill(Bytes(memory), value);
  }

  uint32_t ProgramCounter() const override {
    std::lock_guard lock(mutex_);
    return programCounter_;
  }
  void SetProgramCounter(uint32_t wordAddress) override {
    std::lock_guard lock(mutex_);
    programCounter_ = wordAddress;
  }

  RunState GetRunState() const override {
    std::lock_guard lock(mutex_);
    return runState_;
  }
  void Run(const RunPlan&) override {
    std::lock_guard lock(mutex_);
    runState_ = RunState::Running;
  }
  void Stop() override {
    std::lock_guard lock(mutex_);
    runState_ = RunState::Stopped;
  }
  // Without a core one instruction is one word.
  void Step() override {
    std::lock_guard lock(mutex_);
    programCounter_ = (programCounter_ + 1) % (profile_.flashSize / 2);
    runState_ = RunState::Stopped;
  }
  void Reset() override {
    std::lock_guard lock(mutex_);
    programCounter_ = ResetWordAddress(profile_, fuses_);
    runState_ = RunState::Stopped;
  }
  bool ExecutesCode() const override { return false; }
  std::optional<SelfStop> TakeSelfStop() override { return std::nullopt; }
  void SetStopListener(std::function<void()>) override {}
  void SetTimersRunning(bool) override {}
  bool TakeProgramWrites() override { return false; }
  uint64_t Cycles() const override { return 0; }

  uint16_t TargetVoltageMv() const override {
    std::lock_guard lock(mutex_);
    return voltageMv_;
  }
  void SetTargetVoltageMv(uint16_t millivolts) override {
    std::lock_guard lock(mutex_);
    voltageMv_ = millivolts;
  }

  uint32_t JtagId() const override {
    std::lock_guard lock(mutex_);
    return jtagId_;
  }
  void SetJtagId(uint32_t id) override {
    std::lock_guard lock(mutex_);
    jtagId_ = id;
  }

  void FactoryReset() override {
    std::lock_guard lock(mutex_);
    flash_.assign(profile_.flashSize, 0xFF);
    eeprom_.assign(profile_.eepromSize, 0xFF);
    fuses_ = {profile_.lowFuse, profile_.highFuse};
    if (profile_.hasExtendedFuse) fuses_.push_back(profile_.extendedFuse);
    lock_ = {profile_.lockByte};
    signature_.assign(profile_.signature.begin(), profile_.signature.end());
    osccal_.assign(profile_.osccal.begin(), profile_.osccal.begin() + profile_.osccalCount);
    data_.assign(profile_.DataSpaceSize(), 0);
    programCounter_ = 0;
    runState_ = RunState::Stopped;
    voltageMv_ = kDefaultTargetVoltageMv;
    jtagId_ = profile_.jtagId;
  }

 private:
  static void CheckRange(const std::vector<uint8_t>& bytes, uint32_t address, size_t length) {
    if (address > bytes.size() || length > bytes.size() - address) {
      throw std::out_of_range("target memory range " + std::to_string(address) + "+" + std::to_string(length) +
                              " outside " + std::to_string(bytes.size()) + " bytes");
    }
  }

  const std::vector<uint8_t>& Bytes(TargetMemory memory) const {
    return const_cast<MemoryTargetModel*>(this)->Bytes(memory);
  }
  std::vector<uint8_t>& Bytes(TargetMemory memory) {
    switch (memory) {
      case TargetMemory::Flash:
        return flash_;
      case TargetMemory::Eeprom:
        return eeprom_;
      case TargetMemory::Fuses:
        return fuses_;
      case TargetMemory::Lock:
        return lock_;
      case TargetMemory::Signature:
        return signature_;
      case TargetMemory::Osccal:
        return osccal_;
      case TargetMemory::Data:
        break;
    }
    return data_;
  }

  const DeviceProfile& profile_;
  mutable std::mutex mutex_;
  std::vector<uint8_t> flash_, eeprom_, fuses_, lock_, signature_, osccal_, data_;
  uint32_t programCounter_ = 0;
  RunState runState_ = RunState::Stopped;
  uint16_t voltageMv_ = kDefaultTargetVoltageMv;
  uint32_t jtagId_ = 0;
};

}  // namespace

std::unique_ptr<TargetModel> CreateMemoryTargetModel(const DeviceProfile& profile) {
  return std::make_unique<MemoryTargetModel>(profile);
}

}  // namespace mkii::sim
