// Mapping the subscribed lists' host set in force (host_set_mapping.h).
#include "winsock/host_set_mapping.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "winsock/activation.h"
#include "winsock/errno_guard.h"
#include "winsock/image_mapping.h"
#include "winsock/real_functions.h"

namespace lumarkin::winsock {
namespace {

std::uint64_t NowNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// As the images (image_mapping.cpp): a set, once mapped, stays mapped for
// at least kRetireDelay after it stopped being the one in force, so that a
// look-up still reading it is done long before it goes.
struct MappedSet {
  filter::HostSetView view;
  void* mapping;
  std::size_t size;
  std::atomic<std::uint64_t> retiredAt;  // 0 while in force or unused
  std::atomic<bool> inUse;
};

constexpr int kSlots = 4;
constexpr std::uint64_t kRetireDelay = 10ULL * 1000000000ULL;
MappedSet sets[kSlots];
std::atomic<MappedSet*> inForce{nullptr};
std::atomic<std::uint64_t> seenGeneration{0};
std::atomic<bool> switching{false};
std::atomic<std::uint64_t> nextAttempt{0};

MappedSet* FreeSlot(std::uint64_t now) {
  for (MappedSet& slot : sets) {
    if (!slot.inUse.load(std::memory_order_acquire)) return &slot;
  }
  for (MappedSet& slot : sets) {
    std::uint64_t retired = slot.retiredAt.load(std::memory_order_acquire);
    if (retired != 0 && now - retired > kRetireDelay) {
      munmap(slot.mapping, slot.size);
      slot.inUse.store(false, std::memory_order_release);
      return &slot;
    }
  }
  return nullptr;
}

MappedSet* MapSet(std::uint64_t now) {
  char path[PATH_MAX];
  if (!RuntimePath(filter::kHostSetFileName, path, sizeof path)) return nullptr;
  MappedSet* slot = FreeSlot(now);
  if (slot == nullptr) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat info {};
  void* mapping = MAP_FAILED;
  std::size_t size = 0;
  if (fstat(fd, &info) == 0 && IsEngineFile(info) && info.st_size > 0 &&
      static_cast<std::uint64_t>(info.st_size) <= filter::kHostSetSizeLimit) {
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

// Takes up the set the control block announces. One thread at a time; the
// others go on with the set they have.
void Refresh(std::uint64_t generation) {
  ErrnoGuard guard;
  std::uint64_t now = NowNanoseconds();
  if (now < nextAttempt.load(std::memory_order_relaxed)) return;
  if (switching.exchange(true, std::memory_order_acquire)) return;
  MappedSet* previous = inForce.load(std::memory_order_acquire);
  MappedSet* next = generation == 0 ? nullptr : MapSet(now);
  if (generation != 0 && next == nullptr) {
    // Nothing usable yet (every slot still retiring, or a damaged file):
    // the set in force stays, and the next look-up a little later tries
    // again.
    nextAttempt.store(now + 100000000ULL, std::memory_order_relaxed);
  } else {
    inForce.store(next, std::memory_order_release);
    if (previous != nullptr) previous->retiredAt.store(now, std::memory_order_release);
    seenGeneration.store(generation, std::memory_order_release);
  }
  switching.store(false, std::memory_order_release);
}

}  // namespace

const filter::HostSetView* CurrentHostSet() {
  const filter::ControlBlock* block = MappedControlBlock();
  if (block == nullptr) return nullptr;
  std::uint64_t generation = block->hostSetGeneration.load(std::memory_order_acquire);
  if (generation != seenGeneration.load(std::memory_order_acquire)) Refresh(generation);
  MappedSet* set = inForce.load(std::memory_order_acquire);
  if (set == nullptr || !set->view.Usable()) return nullptr;
  return &set->view;
}

}  // namespace lumarkin::winsock
