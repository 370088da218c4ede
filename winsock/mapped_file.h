// A file the engine publishes in the runtime folder (the filter image, the
// subscribed lists' host set), mapped read-only into one of a few slots and
// checked whole by its view before use. The one in force is retired when
// another replaces it, and unmapped only when its slot is needed again at
// least kRetireDelay later: a hook that took it after its real call returned
// is done with it long before. No allocation, no locks: usable from a hook.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "winsock/activation.h"
#include "winsock/image_mapping.h"
#include "winsock/real_functions.h"

namespace lumarkin::winsock {

inline constexpr std::uint64_t kRetireDelay = 10ULL * 1000000000ULL;

template <typename View>
struct MappedFile {
  View view;
  void* mapping;
  std::size_t size;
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
      munmap(slot.mapping, slot.size);
      slot.inUse.store(false, std::memory_order_release);
      return &slot;
    }
  }
  return nullptr;
}

// Maps the runtime folder's file `name` into a free slot; nullptr when it
// is missing, not the engine's, larger than `sizeLimit`, or fails its
// view's checks.
template <typename View, std::size_t N>
MappedFile<View>* MapEngineFile(MappedFile<View> (&slots)[N], const char* name,
                                std::uint64_t sizeLimit, std::uint64_t now) {
  char path[PATH_MAX];
  if (!RuntimePath(name, path, sizeof path)) return nullptr;
  MappedFile<View>* slot = FreeSlot(slots, now);
  if (slot == nullptr) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat info {};
  void* mapping = MAP_FAILED;
  std::size_t size = 0;
  if (fstat(fd, &info) == 0 && IsEngineFile(info) && info.st_size > 0 &&
      static_cast<std::uint64_t>(info.st_size) <= sizeLimit) {
    size = static_cast<std::size_t>(info.st_size);
    mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  }
  REAL(close)(fd);
  if (mapping == MAP_FAILED) return nullptr;
  if (!slot->view.Attach(mapping, size)) {
    munmap(mapping, size);
    return nullptr;
  }
  slot->mapping = mapping;
  slot->size = size;
  slot->retiredAt.store(0, std::memory_order_relaxed);
  slot->inUse.store(true, std::memory_order_release);
  return slot;
}

}  // namespace lumarkin::winsock
