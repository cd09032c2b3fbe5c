// SPDX-License-Identifier: GPL-3.0-or-later
// The process's own names for its events, on every platform.
#include <map>
#include <string>

#include "platform/event.h"

namespace mkii {

EventHandle CreateNamedEvent(std::string_view name, bool initiallySet) {
  static std::mutex registryMutex;
  static std::map<std::string, std::weak_ptr<ManualResetEvent>, std::less<>> registry;
  std::lock_guard lock(registryMutex);
  auto found = registry.find(name);
  if (found != registry.end()) {
    if (auto existing = found->second.lock()) return existing;
  }
  auto created = std::make_shared<ManualResetEvent>(initiallySet);
  registry[std::string(name)] = created;
  return created;
}

}  // namespace mkii
