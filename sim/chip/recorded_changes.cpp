// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/chip/recorded_changes.h"

#include <algorithm>
#include <utility>

namespace mkii::sim {

ChangeRecorder::ChangeRecorder(const DeviceProfile& profile)
    : flash_{profile.flashPageSize, std::vector<bool>(profile.FlashPageCount(), false)},
      eeprom_{profile.eepromPageSize,
              std::vector<bool>(profile.eepromPageSize ? profile.eepromSize / profile.eepromPageSize : 0, false)} {}

void ChangeRecorder::MarkPages(Pages& pages, std::vector<uint32_t>& list, uint32_t address, size_t length) {
  if (length == 0 || pages.size == 0) return;
  const uint32_t last = std::min<uint32_t>(static_cast<uint32_t>((address + length - 1) / pages.size),
                                           static_cast<uint32_t>(pages.marked.size()) - 1);
  for (uint32_t page = address / pages.size; page <= last; ++page) {
    if (pages.marked[page]) continue;
    pages.marked[page] = true;
    list.push_back(page);
  }
}

void ChangeRecorder::Mark(TargetMemory memory, uint32_t address, size_t length) {
  std::lock_guard lock(mutex_);
  switch (memory) {
    case TargetMemory::Flash:
      return MarkPages(flash_, changes_.flashPages, address, length);
    case TargetMemory::Eeprom:
      return MarkPages(eeprom_, changes_.eepromPages, address, length);
    case TargetMemory::Fuses:
    case TargetMemory::Lock:
      changes_.fusesOrLock = true;
      return;
    default:
      return;  // not kept: the signature, the calibration, the data space
  }
}

void ChangeRecorder::MarkAll(TargetMemory memory) {
  if (memory == TargetMemory::Flash || memory == TargetMemory::Eeprom) {
    std::lock_guard lock(mutex_);
    changes_.everything = true;
  } else {
    Mark(memory, 0, 1);
  }
}

TargetChanges ChangeRecorder::Take() {
  std::lock_guard lock(mutex_);
  if (!changes_.Any()) return {};
  for (const uint32_t page : changes_.flashPages) flash_.marked[page] = false;
  for (const uint32_t page : changes_.eepromPages) eeprom_.marked[page] = false;
  return std::exchange(changes_, {});
}

namespace {

class RecordingTarget final : public TargetModel {
 public:
  RecordingTarget(std::unique_ptr<TargetModel> model, std::shared_ptr<ChangeRecorder> recorder)
      : model_(std::move(model)), recorder_(std::move(recorder)) {}

  void Write(TargetMemory memory, uint32_t address, std::span<const uint8_t> bytes) override {
    model_->Write(memory, address, bytes);
    recorder_->Mark(memory, address, bytes.size());
  }
  void Fill(TargetMemory memory, uint8_t value) override {
    model_->Fill(memory, value);
    recorder_->MarkAll(memory);
  }
  void FactoryReset() override {
    model_->FactoryReset();
    recorder_->MarkAll(TargetMemory::Flash);
  }

  // The rest as the model has it.
  const DeviceProfile& Profile() const override { return model_->Profile(); }
  uint32_t Size(TargetMemory memory) const override { return model_->Size(memory); }
  std::vector<uint8_t> Read(TargetMemory memory, uint32_t address, uint32_t length) const override {
    return model_->Read(memory, address, length);
  }
  uint32_t ProgramCounter() const override { return model_->ProgramCounter(); }
  void SetProgramCounter(uint32_t wordAddress) override { model_->SetProgramCounter(wordAddress); }
  RunState GetRunState() const override { return model_->GetRunState(); }
  void Run(const RunPlan& plan) override { model_->Run(plan); }
  void Stop() override { model_->Stop(); }
  void Step() override { model_->Step(); }
  void Reset() override { model_->Reset(); }
  bool ExecutesCode() const override { return model_->ExecutesCode(); }
  std::optional<SelfStop> TakeSelfStop() override { return model_->TakeSelfStop(); }
  void SetStopListener(std::function<void()> listener) override { model_->SetStopListener(std::move(listener)); }
  void SetTimersRunning(bool running) override { model_->SetTimersRunning(running); }
  bool TakeProgramWrites() override { return model_->TakeProgramWrites(); }
  uint64_t Cycles() const override { return model_->Cycles(); }
  uint16_t TargetVoltageMv() const override { return model_->TargetVoltageMv(); }
  void SetTargetVoltageMv(uint16_t millivolts) override { model_->SetTargetVoltageMv(millivolts); }
  uint32_t JtagId() const override { return model_->JtagId(); }
  void SetJtagId(uint32_t id) override { model_->SetJtagId(id); }

 private:
  std::unique_ptr<TargetModel> model_;
  std::shared_ptr<ChangeRecorder> recorder_;
};

}  // namespace

std::unique_ptr<TargetModel> RecordingChanges(std::unique_ptr<TargetModel> model,
                                              std::shared_ptr<ChangeRecorder> recorder) {
  return std::make_unique<RecordingTarget>(std::move(model), std::move(recorder));
}

}  // namespace mkii::sim
