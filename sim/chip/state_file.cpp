// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/chip/state_file.h"

#include <map>
#include <mutex>
#include <thread>

#include "sim/chip/state_file_system.h"

namespace mkii::sim {
namespace {

// Layout: magic (its last byte the version), part name (length byte + text), signature,
// flash size (4), EEPROM size (4), fuse count (1), flash, EEPROM, fuses, lock byte, board
// clocks (version 2 on), the supply (version 3 on: a byte 1 when kept, the three fuse bytes of
// the last power-up, a byte 1 when debugWIRE was left), FNV-1a checksum (4) of all before it.
constexpr uint8_t kVersion = 3;
constexpr size_t kSupplyBytes = 5;
constexpr std::array<uint8_t, 8> kMagic = {'M', 'K', 'I', 'I', 'S', 'I', 'M', kVersion};

uint32_t Fnv1a(const std::vector<uint8_t>& bytes, size_t count) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

uint32_t StoredChecksum(const std::vector<uint8_t>& bytes) {
  uint32_t stored = 0;
  for (size_t i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(bytes[bytes.size() - 4 + i]) << (8 * i);
  return stored;
}

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool Take(size_t count, std::vector<uint8_t>& out) {
    if (count > bytes_.size() - at_) return false;
    out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
               bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + count));
    at_ += count;
    return true;
  }
  bool TakeU32(uint32_t& value) {
    std::vector<uint8_t> raw;
    if (!Take(4, raw)) return false;
    value = static_cast<uint32_t>(raw[0]) | (static_cast<uint32_t>(raw[1]) << 8) |
            (static_cast<uint32_t>(raw[2]) << 16) | (static_cast<uint32_t>(raw[3]) << 24);
    return true;
  }
  size_t Position() const { return at_; }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t at_ = 0;
};

std::vector<uint8_t> Serialise(const DeviceProfile& profile, const NonVolatileState& state) {
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  out.push_back(static_cast<uint8_t>(profile.name.size()));
  out.insert(out.end(), profile.name.begin(), profile.name.end());
  out.insert(out.end(), profile.signature.begin(), profile.signature.end());
  PutU32(out, static_cast<uint32_t>(state.flash.size()));
  PutU32(out, static_cast<uint32_t>(state.eeprom.size()));
  out.push_back(static_cast<uint8_t>(state.fuses.size()));
  out.insert(out.end(), state.flash.begin(), state.flash.end());
  out.insert(out.end(), state.eeprom.begin(), state.eeprom.end());
  out.insert(out.end(), state.fuses.begin(), state.fuses.end());
  out.push_back(state.lock);
  out.push_back(state.boardClocks);
  const SupplyState supply = state.supply.value_or(SupplyState{});
  out.push_back(state.supply ? 1 : 0);
  out.insert(out.end(), supply.poweredUpFuses.begin(), supply.poweredUpFuses.end());
  out.push_back(supply.debugWireLeft ? 1 : 0);
  PutU32(out, Fnv1a(out, out.size()));
  return out;
}

StateLoad Damaged(const std::filesystem::path& path, const std::string& what) {
  return {std::nullopt, "state file " + path.string() + " is damaged (" + what + ")"};
}

StateLoad Parse(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, const DeviceProfile& profile) {
  Reader reader(bytes);
  std::vector<uint8_t> field;
  if (!reader.Take(kMagic.size(), field) || !std::equal(field.begin(), field.end() - 1, kMagic.begin()) ||
      field.back() < 1 || field.back() > kVersion) {
    return Damaged(path, "not a simulator state file");
  }
  const uint8_t version = field.back();
  if (bytes.size() < kMagic.size() + 4 || Fnv1a(bytes, bytes.size() - 4) != StoredChecksum(bytes)) {
    return Damaged(path, "checksum mismatch");
  }
  std::vector<uint8_t> nameLength;
  std::vector<uint8_t> name;
  std::vector<uint8_t> signature;
  if (!reader.Take(1, nameLength) || !reader.Take(nameLength[0], name) || !reader.Take(3, signature)) {
    return Damaged(path, "header cut short");
  }
  const std::string device(name.begin(), name.end());
  if (device != profile.name || !std::equal(signature.begin(), signature.end(), profile.signature.begin())) {
    return {std::nullopt, "state file " + path.string() + " is for " + device + ", not " + std::string(profile.name)};
  }
  uint32_t flashSize = 0;
  uint32_t eepromSize = 0;
  std::vector<uint8_t> fuseCount;
  if (!reader.TakeU32(flashSize) || !reader.TakeU32(eepromSize) || !reader.Take(1, fuseCount)) {
    return Damaged(path, "header cut short");
  }
  if (flashSize != profile.flashSize || eepromSize != profile.eepromSize || fuseCount[0] != profile.FuseCount()) {
    return Damaged(path, "memory sizes do not match " + std::string(profile.name));
  }
  NonVolatileState state;
  std::vector<uint8_t> lock;
  std::vector<uint8_t> board = {0};              // version 1: the factory board
  std::vector<uint8_t> supply(kSupplyBytes, 0);  // before version 3: powered up afresh
  if (!reader.Take(flashSize, state.flash) || !reader.Take(eepromSize, state.eeprom) ||
      !reader.Take(fuseCount[0], state.fuses) || !reader.Take(1, lock) || (version >= 2 && !reader.Take(1, board)) ||
      (version >= 3 && !reader.Take(kSupplyBytes, supply)) || reader.Position() + 4 != bytes.size()) {
    return Damaged(path, "wrong length");
  }
  state.lock = lock[0];
  state.boardClocks = board[0];
  if (supply[0] == 1) state.supply = SupplyState{{supply[1], supply[2], supply[3]}, supply[4] == 1};
  return {std::move(state), {}};
}

}  // namespace

namespace {

std::string UnusablePath(const std::filesystem::path& path) {
  using os::Access;
  using os::AccessProblem;
  const std::string name = "the simulated chip's state file " + path.string();
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (std::filesystem::exists(status)) {
    if (std::filesystem::is_directory(status)) return name + " is a directory";
    if (!std::filesystem::is_regular_file(status)) return name + " is not a regular file (a device or a pipe?)";
    if (auto why = AccessProblem(path, Access::kRead); !why.empty()) return name + " cannot be read: " + why;
    if (auto why = AccessProblem(path, Access::kWrite); !why.empty()) return name + " cannot be written: " + why;
  }
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  if (auto why = AccessProblem(folder, Access::kCreateIn); !why.empty()) {
    return name + " cannot be written: its folder " + folder.string() + ": " + why;
  }
  return {};
}

// Locks held by this process, by lock file: a second emulator on the same file shares it.
std::mutex heldMutex;
std::map<std::filesystem::path, std::weak_ptr<StateFileLock>> held;

}  // namespace

StateFileClaim ClaimStateFile(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  if (std::string problem = UnusablePath(path); !problem.empty()) return {nullptr, std::move(problem)};
  std::filesystem::path lockPath = path;
  lockPath += ".lock";
  std::lock_guard lock(heldMutex);
  if (auto shared = held[lockPath].lock()) return {shared, {}};
  auto claimed = std::make_shared<StateFileLock>(lockPath);
  if (!claimed->IsOpen())
    return {nullptr, "cannot create the lock file " + lockPath.string() + ": " + claimed->Problem()};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto attempt = claimed->TryLock();
    if (attempt == StateFileLock::Attempt::kTaken) break;
    if (attempt == StateFileLock::Attempt::kFailed) {
      return {nullptr, "cannot lock " + lockPath.string() + ": " + claimed->Problem()};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return {nullptr, "the simulated chip is in use by another process (its state file " + path.string() +
                           " stayed locked for " + std::to_string(wait.count()) + " ms)"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  held[lockPath] = claimed;
  return {claimed, {}};
}

void ReleaseStateFileLocks() {
  std::lock_guard lock(heldMutex);
  for (auto& [path, weak] : held) {
    if (const auto claimed = weak.lock()) claimed->Release();
  }
}

StateLoad LoadStateFile(const std::filesystem::path& path, const DeviceProfile& profile) {
  // Never more than a file for this part can hold: a device or a huge file is not read on.
  const size_t limit =
      Serialise(profile, NonVolatileState{}).size() + profile.flashSize + profile.eepromSize + profile.FuseCount() + 1;
  os::FileRead read = os::ReadUpTo(path, limit + 1);
  if (read.missing) return {};
  if (!read.problem.empty()) return {std::nullopt, std::move(read.problem)};
  return Parse(path, read.bytes, profile);
}

std::string SaveStateFile(const std::filesystem::path& path, const DeviceProfile& profile,
                          const NonVolatileState& state) {
  return os::WriteReplacing(path, Serialise(profile, state));
}

}  // namespace mkii::sim
