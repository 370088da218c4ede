// Internal to the layer (window/, modulelist.cpp): a table of fixed-size
// slots in a file of the runtime folder, mapped by every process of this user
// and Windows directory. A live slot is held by its owner through a robust,
// process-shared mutex; the kernel marks that mutex when the owning thread
// ends (also by kill -9 or exec), so liveness is judged without trusting a
// stale process id, and a walk needs no system call per slot: a trylock that
// fails with EBUSY is a plain atomic operation.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace lumarkin::platform {

struct SlotHeader {
  pthread_mutex_t owner;                  // held by the owner while the slot is live
  std::atomic<std::uint32_t> state;       // kSlotFree or kSlotLive
  std::atomic<std::uint32_t> generation;  // never 0; bumped on every release
  std::int32_t pid;                       // the owner's process, for information only
  std::uint32_t reserved;
};

inline constexpr std::uint32_t kSlotFree = 0;
inline constexpr std::uint32_t kSlotLive = 1;

// What a table does with a slot whose owner died, before it is freed (for
// instance, remove the owner's socket file).
using DeadSlotCleaner = void (*)(SlotHeader* slot);

class SharedTable {
 public:
  // The table in `<runtime folder>/<fileName>` for the current Windows
  // directory, created and initialised when needed; nullptr on failure. Tables
  // stay mapped for the life of the process; one per file and Windows
  // directory in each copy of the layer.
  static SharedTable* Open(const char* fileName, std::uint32_t magic, std::size_t slotSize,
                           std::size_t slotCount, DeadSlotCleaner cleaner);

  std::size_t Count() const { return count_; }
  // One more than the highest slot index ever claimed: walks stop there.
  std::size_t Used() const;
  SlotHeader* Slot(std::size_t index) const {
    return reinterpret_cast<SlotHeader*>(base_ + headerSize_ + index * slotSize_);
  }

  // Claims a free slot: its mutex is held by the calling thread and its
  // state is still free; fill it in, then Publish it. -1 when the table is
  // full.
  long Claim();
  void Publish(std::size_t index);
  // Frees a slot this thread owns (published or not).
  void Release(std::size_t index);
  // True when the slot is published and its owner alive. A slot whose owner
  // died is cleaned and freed on the way.
  bool IsLive(std::size_t index);

 private:
  SharedTable(unsigned char* base, std::size_t headerSize, std::size_t slotSize, std::size_t count,
              DeadSlotCleaner cleaner)
      : base_(base),
        headerSize_(headerSize),
        slotSize_(slotSize),
        count_(count),
        cleaner_(cleaner) {}
  // A slot whose mutex this thread just took from a dead owner (EOWNERDEAD):
  // cleaned and freed under a new generation when it was live, its mutex
  // made usable again and still held.
  void RecoverDeadSlot(SlotHeader* slot);

  unsigned char* base_;
  std::size_t headerSize_;
  std::size_t slotSize_;
  std::size_t count_;
  DeadSlotCleaner cleaner_;
};

// The current Windows directory's runtime folder, cached by the value of
// WINDIR so that a hot path pays no system call for it.
std::string CachedRuntimeDirectory();

}  // namespace lumarkin::platform
