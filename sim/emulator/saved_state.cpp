// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/emulator/saved_state.h"

#include <utility>

#include "sim/emulator/emulator_options.h"

namespace mkii::sim {

SavedState::SavedState(std::filesystem::path path, const DeviceProfile& profile,
                       std::shared_ptr<ChangeRecorder> changes)
    : path_(std::move(path)), profile_(profile), layout_(profile), changes_(std::move(changes)) {}

SavedState::~SavedState() = default;

void SavedState::Load(TargetModel& target, ProtocolEngine& engine, std::optional<uint8_t> boardClocks) {
  if (path_.empty()) return;
  StateFileClaim claim = ClaimStateFile(path_);
  if (!claim.lock) {
    problem_ = std::move(claim.problem);  // every transfer fails with it
    saveBlocked_ = blockedReported_ = true;
    return;
  }
  lock_ = std::move(claim.lock);
  StateLoad load = LoadStateFile(path_, profile_);
  if (!load.problem.empty()) {
    ReportFromSimulator(load.problem + "; ignored: starting from the factory state, and the file is left as it is");
    loadProblem_ = std::move(load.problem);
    saveBlocked_ = true;
    return;
  }
  if (!load.state) return;  // no file yet
  if (!boardClocks) {
    engine.SetBoardClocks(load.state->boardClocks);
  } else if (*boardClocks != load.state->boardClocks) {
    engine.MarkChanged();  // another board: kept for the next run
  }
  target.Write(TargetMemory::Flash, 0, load.state->flash);
  target.Write(TargetMemory::Eeprom, 0, load.state->eeprom);
  target.Write(TargetMemory::Fuses, 0, load.state->fuses);
  target.WriteByte(TargetMemory::Lock, 0, load.state->lock);
  if (load.state->supply) engine.ContinueSupply(*load.state->supply);
  changes_->Take();  // what the file holds already
  if (load.inCurrentFormat) {
    file_ = std::make_unique<os::FileForUpdate>(path_);
    savedTail_ = StateTail(*load.state);
    if (!file_->Problem().empty()) file_.reset();
  }
}

bool SavedState::Save(TargetModel& target, ProtocolEngine& engine) {
  if (path_.empty()) return true;
  const TargetChanges changes = changes_->Take();
  const bool programWrites = target.TakeProgramWrites();
  if (!changes.Any() && !programWrites && !engine.NonVolatileDirty() && !pendingWhole_) return true;
  if (saveBlocked_) {
    if (!blockedReported_)
      ReportFromSimulator("state not saved: " + path_.string() +
                          " is left as it was found (mkii --sim factory-reset replaces it with a "
                          "factory-fresh chip's)");
    blockedReported_ = true;
    return false;
  }
  // The running program's writes land where the recorder cannot see them.
  if (!file_ || changes.everything || programWrites || pendingWhole_) return SaveWhole(target, engine);
  if (!SaveChanges(changes, target, engine)) return SaveWhole(target, engine);
  engine.MarkSaved();
  return true;
}

bool SavedState::SaveChanges(const TargetChanges& changes, TargetModel& target, ProtocolEngine& engine) {
  using Region = StateFileLayout::Region;
  const auto pages = [&](Region region, TargetMemory memory, const std::vector<uint32_t>& changed) {
    const uint32_t size = layout_.PageSize(region);
    for (const uint32_t page : changed) {
      const size_t offset = layout_.PageRecord(region, page);
      if (!file_->WriteAt(offset, EncodeStateRecord(offset, target.Read(memory, page * size, size))).empty()) {
        return false;
      }
    }
    return true;
  };
  if (!pages(Region::Flash, TargetMemory::Flash, changes.flashPages) ||
      !pages(Region::Eeprom, TargetMemory::Eeprom, changes.eepromPages)) {
    return false;
  }
  std::vector<uint8_t> tail = Tail(target, engine);
  if (tail == savedTail_) return true;
  if (!file_->WriteAt(layout_.TailRecord(), EncodeStateRecord(layout_.TailRecord(), tail)).empty()) return false;
  savedTail_ = std::move(tail);
  return true;
}

std::vector<uint8_t> SavedState::Tail(TargetModel& target, ProtocolEngine& engine) const {
  NonVolatileState state;
  state.fuses = target.Read(TargetMemory::Fuses, 0, target.Size(TargetMemory::Fuses));
  state.lock = target.ReadByte(TargetMemory::Lock, 0);
  state.boardClocks = engine.BoardClocks();
  state.supply = engine.Supply();
  return StateTail(state);
}

bool SavedState::SaveWhole(TargetModel& target, ProtocolEngine& engine) {
  file_.reset();  // the file at the path is about to be another one
  pendingWhole_ = true;
  NonVolatileState state;
  state.flash = target.Read(TargetMemory::Flash, 0, target.Size(TargetMemory::Flash));
  state.eeprom = target.Read(TargetMemory::Eeprom, 0, target.Size(TargetMemory::Eeprom));
  state.fuses = target.Read(TargetMemory::Fuses, 0, target.Size(TargetMemory::Fuses));
  state.lock = target.ReadByte(TargetMemory::Lock, 0);
  state.boardClocks = engine.BoardClocks();
  state.supply = engine.Supply();
  if (auto problem = SaveStateFile(path_, profile_, state); !problem.empty()) {
    ReportFromSimulator(problem);
    return false;
  }
  engine.MarkSaved();
  pendingWhole_ = false;
  savedTail_ = StateTail(state);
  file_ = std::make_unique<os::FileForUpdate>(path_);
  if (!file_->Problem().empty()) file_.reset();  // the next save writes the whole file again
  return true;
}

}  // namespace mkii::sim
