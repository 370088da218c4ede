// Mapping the subscribed lists' host set in force (host_set_mapping.h).
#include "winsock/host_set_mapping.h"

#include <atomic>
#include <cstdint>

#include "platform/clock.h"
#include "winsock/errno_guard.h"
#include "winsock/image_mapping.h"
#include "winsock/mapped_file.h"

namespace lumarkin::winsock {
namespace {

using platform::MonotonicNanoseconds;

// As the images (image_mapping.cpp): a set, once mapped, stays mapped for
// at least kRetireDelay after it stopped being the one in force
// (mapped_file.h).
using MappedSet = MappedFile<filter::HostSetView>;

constexpr int kSlots = 4;
MappedSet sets[kSlots];
std::atomic<MappedSet*> inForce{nullptr};
std::atomic<std::uint64_t> seenGeneration{0};
std::atomic<bool> switching{false};
std::atomic<std::uint64_t> nextAttempt{0};

MappedSet* MapSet(std::uint64_t now) {
  return MapEngineFile(sets, filter::kHostSetFileName, now);
}

// Takes up the set the control block announces. One thread at a time; the
// others go on with the set they have.
void Refresh(std::uint64_t generation) {
  ErrnoGuard guard;
  std::uint64_t now = MonotonicNanoseconds();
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
