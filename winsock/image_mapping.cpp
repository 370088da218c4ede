// Mapping the filter image in force (image_mapping.h).
#include "winsock/image_mapping.h"

#include <limits.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "format/published.h"
#include "platform/clock.h"
#include "platform/socketsusers.h"
#include "winsock/activation.h"
#include "winsock/errno_guard.h"
#include "winsock/mapped_file.h"
#include "winsock/real_functions.h"

namespace lumarkin::winsock {
namespace {

using platform::MonotonicNanoseconds;

std::atomic<const filter::ControlBlock*> control{nullptr};
std::atomic<std::uint64_t> nextControlAttempt{0};
std::atomic<bool> waitedForEngine{false};

// True while a launcher runs for this runtime folder: it holds a record lock
// on its instance file (platform/instance.cpp).
bool LauncherRunning() {
  char path[PATH_MAX];
  return RuntimePath("TIMBRELO.instance", path, sizeof path) &&
         lumarkin::platform::RecordLockHeld(path);
}

// Maps the control block once it exists (tried at most every 200 ms).
const filter::ControlBlock* MapControl() {
  const filter::ControlBlock* mapped = control.load(std::memory_order_acquire);
  if (mapped != nullptr) return mapped;
  std::uint64_t now = MonotonicNanoseconds();
  std::uint64_t due = nextControlAttempt.load(std::memory_order_relaxed);
  if (now < due || !nextControlAttempt.compare_exchange_strong(due, now + 200000000ULL)) {
    return nullptr;
  }
  char path[PATH_MAX];
  if (!RuntimePath(filter::kControlFileName, path, sizeof path)) return nullptr;
  const filter::ControlBlock* candidate =
      filter::MapControlBlock(path, EngineUser(), REAL(close));
  if (candidate == nullptr) return nullptr;
  const filter::ControlBlock* expected = nullptr;
  if (!control.compare_exchange_strong(expected, candidate)) {
    filter::UnmapControlBlock(candidate);
    return control.load(std::memory_order_acquire);
  }
  return candidate;
}

// ---- Images ------------------------------------------------------------------
//
// An image, once mapped, is kept mapped for at least kRetireDelay after it
// stopped being the one in force (mapped_file.h).

using MappedImage = MappedFile<filter::ImageView>;

constexpr int kImageSlots = 8;
MappedImage images[kImageSlots];
std::atomic<MappedImage*> inForce{nullptr};
std::atomic<std::uint64_t> seenGeneration{0};
std::atomic<bool> switching{false};
std::atomic<std::uint64_t> nextSwitchAttempt{0};

void Retire(MappedImage* image, std::uint64_t now) {
  if (image != nullptr) image->retiredAt.store(now, std::memory_order_release);
}

// Maps filter.image into a free slot; nullptr when it is missing, not the
// engine's, or fails its checks.
MappedImage* MapImage(std::uint64_t now) {
  return MapEngineFile(images, filter::kImageFileName, now);
}

// Takes up what the control block says, when its generation moved on. One
// thread at a time; the others go on with the image they have.
void Refresh(const filter::ControlBlock* block, std::uint64_t generation) {
  ErrnoGuard guard;
  std::uint64_t now = MonotonicNanoseconds();
  std::uint64_t due = nextSwitchAttempt.load(std::memory_order_relaxed);
  if (now < due) return;
  if (switching.exchange(true, std::memory_order_acquire)) return;
  MappedImage* previous = inForce.load(std::memory_order_acquire);
  if (block->state.load(std::memory_order_acquire) != filter::kControlPublished) {
    inForce.store(nullptr, std::memory_order_release);
    Retire(previous, now);
    seenGeneration.store(generation, std::memory_order_release);
  } else if (MappedImage* image = MapImage(now)) {
    inForce.store(image, std::memory_order_release);
    Retire(previous, now);
    seenGeneration.store(generation, std::memory_order_release);
  } else {
    // Nothing usable yet (every slot still retiring after a burst of
    // publications, or a file that fails its checks): the image in force
    // stays in force, rather than nothing, and the switch is tried again a
    // little later.
    nextSwitchAttempt.store(now + 100000000ULL, std::memory_order_relaxed);
  }
  switching.store(false, std::memory_order_release);
}

}  // namespace

const filter::ControlBlock* MappedControlBlock() { return control.load(std::memory_order_acquire); }

const filter::ImageView* CurrentImage() {
  const filter::ControlBlock* block = control.load(std::memory_order_acquire);
  if (block == nullptr) return nullptr;
  std::uint64_t generation = block->generation.load(std::memory_order_acquire);
  if (generation != seenGeneration.load(std::memory_order_acquire)) Refresh(block, generation);
  MappedImage* image = inForce.load(std::memory_order_acquire);
  if (image == nullptr || !image->view.Filtering()) return nullptr;
  return &image->view;
}

const filter::ImageView* ImageForNewActivity() {
  ErrnoGuard guard;
  if (!ModuleActive()) return nullptr;
  BecomeUser();
  MapControl();
  if (const filter::ImageView* image = CurrentImage()) return image;
  // The first connections of a session: the launcher starts the engine at
  // its next step once this program is a user. Wait for it once, briefly,
  // and only when a launcher is there to do it and its engine has not
  // published yet: no image was ever published, or the one before was
  // withdrawn when an earlier launcher ended (a running launcher's engine
  // withdraws only as it ends).
  const filter::ControlBlock* block = control.load(std::memory_order_acquire);
  if (block != nullptr &&
      block->state.load(std::memory_order_acquire) == filter::kControlPublished) {
    return nullptr;
  }
  if (waitedForEngine.exchange(true) || !LauncherRunning()) return nullptr;
  std::uint64_t deadline = MonotonicNanoseconds() + 1000000000ULL;
  while (MonotonicNanoseconds() < deadline) {
    timespec pause{0, 10000000};
    nanosleep(&pause, nullptr);
    nextControlAttempt.store(0, std::memory_order_relaxed);
    block = MapControl();
    if (block != nullptr &&
        block->state.load(std::memory_order_acquire) == filter::kControlPublished) {
      return CurrentImage();
    }
  }
  return nullptr;
}

std::uint16_t GatewayPort() {
  const filter::ControlBlock* block = control.load(std::memory_order_acquire);
  if (block == nullptr) return 0;
  std::uint32_t port = block->gatewayPort.load(std::memory_order_acquire);
  return port <= 0xFFFF ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace lumarkin::winsock
