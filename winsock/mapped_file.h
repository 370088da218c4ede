// A file the engine publishes in the runtime folder (the filter image, the
// subscribed lists' host set), mapped read-only into one of a few slots and
// checked whole by its view before use. The one in force is retired when
// another replaces it, and unmapped only when its slot is needed again at
// least kRetireDelay later: a hook that took it after its real call returned
// is done with it long before. No allocation, no locks: usable from a hook.
#pragma once

#include <limits.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "format/published.h"
#include "winsock/activation.h"
#include "winsock/real_functions.h"

namespace lumarkin::winsock {

inline constexpr std::uint64_t kRetireDelay = 10ULL * 1000000000ULL;

template <typename View>
struct MappedFile {
  View view;
  filter::PublishedMapping mapping;
  std::atomic<std::uint64_t> retiredAt;  // 0 while in force or unused
  std::atomic<bool> inUse;
};

// A slot for a new mapping: an unused one, or one retired long enough ago
// (unmapped now); nullptr when every slot is in use or still retiring.
template <typename View, std::size_t N>
MappedFile<View>* FreeSlot(MappedFile<View> (&slots)[N], std::uint64_t now) {
  for (MappedFile<View>& slot : slots) {
    if (!slot.inUse.load(std::memory_order_acquire)) return &slot;
  }
  for (MappedFile<View>& slot : slots) {
    std::uint64_t retired = slot.retiredAt.load(std::memory_order_acquire);
    if (retired != 0 && now - retired > kRetireDelay) {
      filter::UnmapPublished(slot.mapping);
      slot.inUse.store(false, std::memory_order_release);
      return &slot;
    }
  }
  return nullptr;
}

// Maps the runtime folder's file `name` into a free slot, the engine's
// user's and checked whole (format/published.h); nullptr when it is not to
// be used or no slot is free.
template <typename View, std::size_t N>
MappedFile<View>* MapEngineFile(MappedFile<View> (&slots)[N], const char* name,
                                std::uint64_t now) {
  char path[PATH_MAX];
  if (!RuntimePath(name, path, sizeof path)) return nullptr;
  MappedFile<View>* slot = FreeSlot(slots, now);
  if (slot == nullptr) return nullptr;
  filter::PublishedMapping mapping;
  if (!filter::MapPublished(path, EngineUser(), slot->view, mapping, REAL(close))) return nullptr;
  slot->mapping = mapping;
  slot->retiredAt.store(0, std::memory_order_relaxed);
  slot->inUse.store(true, std::memory_order_release);
  return slot;
}

}  // namespace lumarkin::winsock
