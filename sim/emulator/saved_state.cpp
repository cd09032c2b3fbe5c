// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/emulator/saved_state.h"

#include <utility>

#include "sim/emulator/emulator_options.h"

namespace mkii::sim {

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
}

bool SavedState::Save(TargetModel& target, ProtocolEngine& engine) {
  programWrites_ = target.TakeProgramWrites() || programWrites_;
  if (path_.empty() || !(engine.NonVolatileDirty() || programWrites_)) return true;
  if (saveBlocked_) {
    if (!blockedReported_)
      ReportFromSimulator("state not saved: " + path_.string() +
                          " is left as it was found (mkii --sim factory-reset replaces it with a "
                          "factory-fresh chip's)");
    blockedReported_ = true;
    return false;
  }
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
  programWrites_ = false;
  return true;
}

}  // namespace mkii::sim
