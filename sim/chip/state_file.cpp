// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/chip/state_file.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "sim/chip/state_file_system.h"

namespace mkii::sim {
namespace {

// Versions 1 to 3, read still: magic (its last byte the version), part name (length byte +
// text), signature, flash size (4), EEPROM size (4), fuse count (1), flash, EEPROM, fuses,
// lock byte, board clocks (version 2 on), the supply (version 3 on: a byte 1 when kept, the
// three fuse bytes of the last power-up, a byte 1 when debugWIRE was left), FNV-1a checksum
// (4) of all before it. Version 4, written: see StateFileLayout.
constexpr uint8_t kVersion = 4;
constexpr size_t kSupplyBytes = 5;
constexpr std::array<uint8_t, 7> kMagicName = {'M', 'K', 'I', 'I', 'S', 'I', 'M'};

uint32_t Fnv1a(std::span<const uint8_t> bytes, uint32_t hash = 2166136261u) {
  for (const uint8_t byte : bytes) hash = (hash ^ byte) * 16777619u;
  return hash;
}

uint32_t U32At(std::span<const uint8_t> bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool Take(size_t count, std::vector<uint8_t>& out) {
    if (count > bytes_.size() - at_) return false;
    out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
               bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + count));
    at_ += count;
    return true;
  }
  bool TakeU32(uint32_t& value) {
    if (4 > bytes_.size() - at_) return false;
    value = U32At(bytes_, at_);
    at_ += 4;
    return true;
  }
  size_t Position() const { return at_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// The header of version 4, before its checksum.
std::vector<uint8_t> Header(const DeviceProfile& profile) {
  std::vector<uint8_t> out(kMagicName.begin(), kMagicName.end());
  out.push_back(kVersion);
  out.push_back(static_cast<uint8_t>(profile.name.size()));
  out.insert(out.end(), profile.name.begin(), profile.name.end());
  out.insert(out.end(), profile.signature.begin(), profile.signature.end());
  PutU32(out, profile.flashSize);
  PutU32(out, profile.eepromSize);
  out.push_back(profile.FuseCount());
  PutU32(out, profile.flashPageSize);
  PutU32(out, profile.eepromPageSize);
  return out;
}

std::vector<uint8_t> Serialise(const DeviceProfile& profile, const NonVolatileState& state) {
  const StateFileLayout layout(profile);
  std::vector<uint8_t> out(layout.FileSize(), 0);
  const auto place = [&out](size_t offset, const std::vector<uint8_t>& bytes) {
    std::ranges::copy(bytes, out.begin() + static_cast<std::ptrdiff_t>(offset));
  };
  std::vector<uint8_t> header = Header(profile);
  PutU32(header, Fnv1a(header));
  place(0, header);
  const auto pages = [&](StateFileLayout::Region region, const std::vector<uint8_t>& memory) {
    const uint32_t size = layout.PageSize(region);
    for (uint32_t page = 0; page < layout.Pages(region); ++page) {
      const auto data = std::span(memory).subspan(size_t{page} * size, size);
      place(layout.PageRecord(region, page), EncodeStateRecord(layout.PageRecord(region, page), data));
    }
  };
  pages(StateFileLayout::Region::Flash, state.flash);
  pages(StateFileLayout::Region::Eeprom, state.eeprom);
  place(layout.TailRecord(), EncodeStateRecord(layout.TailRecord(), StateTail(state)));
  return out;
}

StateLoad Damaged(const std::filesystem::path& path, const std::string& what) {
  return {std::nullopt, "state file " + path.string() + " is damaged (" + what + ")"};
}

StateLoad OtherPart(const std::filesystem::path& path, const std::string& device, const DeviceProfile& profile) {
  return {std::nullopt, "state file " + path.string() + " is for " + device + ", not " + std::string(profile.name)};
}

// The tail's bytes into the state: fuses, lock byte, board clocks, the supply.
void TakeTail(std::span<const uint8_t> tail, size_t fuseCount, NonVolatileState& state) {
  state.fuses.assign(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(fuseCount));
  state.lock = tail[fuseCount];
  state.boardClocks = tail[fuseCount + 1];
  const auto supply = tail.subspan(fuseCount + 2, kSupplyBytes);
  if (supply[0] == 1) state.supply = SupplyState{{supply[1], supply[2], supply[3]}, supply[4] == 1};
}

StateLoad ParseVersion4(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                        const DeviceProfile& profile) {
  Reader reader(bytes);
  std::vector<uint8_t> magic;
  std::vector<uint8_t> nameLength;
  std::vector<uint8_t> name;
  reader.Take(8, magic);
  if (!reader.Take(1, nameLength) || !reader.Take(nameLength[0], name)) return Damaged(path, "header cut short");
  // The header's checksum comes after the sizes, which differ between parts: the part is
  // named first, so that a file of another part says so.
  const std::string device(name.begin(), name.end());
  if (device != profile.name) return OtherPart(path, device, profile);
  const std::vector<uint8_t> expected = Header(profile);
  if (bytes.size() < expected.size() + 4 || !std::equal(expected.begin(), expected.end(), bytes.begin())) {
    if (bytes.size() >= expected.size() + 4 && Fnv1a(bytes.first(expected.size())) == U32At(bytes, expected.size())) {
      return Damaged(path, "its signature or memory sizes do not match " + std::string(profile.name));
    }
    return Damaged(path, "header checksum mismatch");
  }
  if (Fnv1a(expected) != U32At(bytes, expected.size())) return Damaged(path, "header checksum mismatch");
  const StateFileLayout layout(profile);
  if (bytes.size() != layout.FileSize()) return Damaged(path, "wrong length");
  // What lies between the records is zeros, so that no flipped bit goes unseen.
  std::vector<bool> covered(bytes.size(), false);
  std::fill_n(covered.begin(), expected.size() + 4, true);
  const auto record = [&](size_t offset, size_t length) -> std::optional<std::span<const uint8_t>> {
    const auto data = bytes.subspan(offset, length);
    std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(offset), length + 4, true);
    if (EncodeStateRecord(offset, data) !=
        std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                             bytes.begin() + static_cast<std::ptrdiff_t>(offset + length + 4))) {
      return std::nullopt;
    }
    return data;
  };
  NonVolatileState state;
  for (const auto region : {StateFileLayout::Region::Flash, StateFileLayout::Region::Eeprom}) {
    std::vector<uint8_t>& memory = region == StateFileLayout::Region::Flash ? state.flash : state.eeprom;
    const char* label = region == StateFileLayout::Region::Flash ? "flash" : "EEPROM";
    for (uint32_t page = 0; page < layout.Pages(region); ++page) {
      const auto data = record(layout.PageRecord(region, page), layout.PageSize(region));
      if (!data) return Damaged(path, std::string(label) + " page " + std::to_string(page) + ": checksum mismatch");
      memory.insert(memory.end(), data->begin(), data->end());
    }
  }
  const auto tail = record(layout.TailRecord(), layout.TailSize());
  if (!tail) return Damaged(path, "fuses, lock byte and supply: checksum mismatch");
  TakeTail(*tail, profile.FuseCount(), state);
  for (size_t at = 0; at < bytes.size(); ++at) {
    if (!covered[at] && bytes[at] != 0) return Damaged(path, "stray bytes between its records");
  }
  return {std::move(state), {}, true};
}

// Versions 1 to 3: one checksum over the whole file.
StateLoad ParseBefore4(const std::filesystem::path& path, std::span<const uint8_t> bytes, const DeviceProfile& profile,
                       uint8_t version) {
  Reader reader(bytes);
  std::vector<uint8_t> field;
  reader.Take(8, field);
  std::vector<uint8_t> nameLength;
  std::vector<uint8_t> name;
  std::vector<uint8_t> signature;
  if (!reader.Take(1, nameLength) || !reader.Take(nameLength[0], name) || !reader.Take(3, signature)) {
    return Damaged(path, "header cut short");
  }
  const std::string device(name.begin(), name.end());
  if (device != profile.name || !std::equal(signature.begin(), signature.end(), profile.signature.begin())) {
    return OtherPart(path, device, profile);
  }
  if (bytes.size() < 12 || Fnv1a(bytes.first(bytes.size() - 4)) != U32At(bytes, bytes.size() - 4)) {
    return Damaged(path, "checksum mismatch");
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

StateLoad Parse(const std::filesystem::path& path, std::span<const uint8_t> bytes, const DeviceProfile& profile) {
  if (bytes.size() < 8 || !std::equal(kMagicName.begin(), kMagicName.end(), bytes.begin()) || bytes[7] < 1) {
    return Damaged(path, "not a simulator state file");
  }
  const uint8_t version = bytes[7];
  if (version > kVersion) {
    return {std::nullopt, "state file " + path.string() + " is of a newer format (version " + std::to_string(version) +
                              ") than this mkii reads (up to version " + std::to_string(kVersion) + ")"};
  }
  return version == kVersion ? ParseVersion4(path, bytes, profile) : ParseBefore4(path, bytes, profile, version);
}

}  // namespace

std::string UnusableStatePath(const std::filesystem::path& path) {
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

namespace {

// Locks held by this process, by lock file: a second emulator on the same file shares it.
std::mutex heldMutex;
std::map<std::filesystem::path, std::weak_ptr<StateFileLock>> held;

}  // namespace

StateFileClaim ClaimStateFile(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  if (std::string problem = UnusableStatePath(path); !problem.empty()) return {nullptr, std::move(problem)};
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
  const size_t limit = std::max<size_t>(StateFileLayout(profile).FileSize(),
                                        64 + 256 + profile.flashSize + profile.eepromSize + profile.FuseCount());
  os::FileRead read = os::ReadUpTo(path, limit + 1);
  if (read.missing) return {};
  if (!read.problem.empty()) return {std::nullopt, std::move(read.problem)};
  return Parse(path, read.bytes, profile);
}

std::string SaveStateFile(const std::filesystem::path& path, const DeviceProfile& profile,
                          const NonVolatileState& state) {
  return os::WriteReplacing(path, Serialise(profile, state));
}

StateFileLayout::StateFileLayout(const DeviceProfile& profile)
    : flashPageSize_(profile.flashPageSize),
      eepromPageSize_(profile.eepromPageSize),
      flashPages_(profile.flashSize / profile.flashPageSize),
      eepromPages_(profile.eepromPageSize ? profile.eepromSize / profile.eepromPageSize : 0),
      tailSize_(static_cast<uint32_t>(profile.FuseCount() + 2 + kSupplyBytes)) {
  const auto blocksFor = [](uint32_t records, uint32_t recordSize) {
    const uint32_t perBlock = kBlock / recordSize;
    return (records + perBlock - 1) / perBlock;
  };
  flashStart_ = kBlock;  // the header has the first block
  eepromStart_ = flashStart_ + size_t{blocksFor(flashPages_, flashPageSize_ + 4)} * kBlock;
  tailStart_ = eepromStart_ + size_t{blocksFor(eepromPages_, eepromPageSize_ + 4)} * kBlock;
}

size_t StateFileLayout::PageRecord(Region region, uint32_t page) const {
  const uint32_t recordSize = PageSize(region) + 4;
  const uint32_t perBlock = kBlock / recordSize;
  const size_t start = region == Region::Flash ? flashStart_ : eepromStart_;
  return start + size_t{page / perBlock} * kBlock + size_t{page % perBlock} * recordSize;
}

std::vector<uint8_t> EncodeStateRecord(size_t offset, std::span<const uint8_t> data) {
  std::vector<uint8_t> record(data.begin(), data.end());
  std::vector<uint8_t> where;
  PutU32(where, static_cast<uint32_t>(offset));  // a record copied to another place does not pass
  PutU32(record, Fnv1a(data, Fnv1a(where)));
  return record;
}

std::vector<uint8_t> StateTail(const NonVolatileState& state) {
  std::vector<uint8_t> tail(state.fuses);
  tail.push_back(state.lock);
  tail.push_back(state.boardClocks);
  const SupplyState supply = state.supply.value_or(SupplyState{});
  tail.push_back(state.supply ? 1 : 0);
  tail.insert(tail.end(), supply.poweredUpFuses.begin(), supply.poweredUpFuses.end());
  tail.push_back(supply.debugWireLeft ? 1 : 0);
  return tail;
}

}  // namespace mkii::sim
