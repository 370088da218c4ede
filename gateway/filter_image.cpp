/*
 * Keeps the published filter image and host set current for the gateway's workers. Both getters
 * lock one mutex, map the control block when needed, and compare its generation counters with the
 * last ones seen; only a change leads to mapping a file again. Results are handed out as shared
 * pointers, so a connection holding one keeps it mapped after a newer one takes its place.
 */
#include "gateway/filter_image.h"

#include <utility>

namespace lumarkin::gateway {

using namespace std::chrono_literals;

FilterImages::FilterImages(std::string folder, uid_t engineUid)
    : folder_(std::move(folder)), engineUid_(engineUid) {}

FilterImages::~FilterImages() { filter::UnmapControlBlock(control_); }

bool FilterImages::MapControl() {
  if (control_ != nullptr) return true;
  auto now = std::chrono::steady_clock::now();
  if (now < nextAttempt_) return false;
  // A missing or refused control block is tried again at most every 200 ms, however many
  // connections ask meanwhile.
  nextAttempt_ = now + 200ms;
  control_ = filter::MapControlBlock((folder_ + "/" + filter::kControlFileName).c_str(), engineUid_);
  return control_ != nullptr;
}

template <class Mapped>
std::shared_ptr<Mapped> FilterImages::Map(const char* name) const {
  auto mapped = std::make_shared<Mapped>();
  if (!mapped->Map((folder_ + "/" + name).c_str(), engineUid_)) return nullptr;
  return mapped;
}

std::shared_ptr<const MappedImage> FilterImages::Current() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!MapControl()) return nullptr;
  std::uint64_t generation = control_->generation.load(std::memory_order_acquire);
  if (generation != seenGeneration_) {
    // A new generation whose state is not published drops the image in force, and that generation
    // counts as seen.
    if (control_->state.load(std::memory_order_acquire) != filter::kControlPublished) {
      inForce_.reset();
      seenGeneration_ = generation;
    } else if (auto image = Map<MappedImage>(filter::kImageFileName)) {
      inForce_ = std::move(image);
      seenGeneration_ = generation;
    } else {
      // A damaged or foreign file: nothing is filtered meanwhile, and the
      // next connection tries again.
      inForce_.reset();
    }
  }
  // An image that filters nothing stays in force, so it is not mapped again, but callers get null.
  if (inForce_ == nullptr || !inForce_->View().Filtering()) return nullptr;
  return inForce_;
}

std::shared_ptr<const MappedHostSet> FilterImages::CurrentHostSet() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!MapControl()) return nullptr;
  std::uint64_t generation = control_->hostSetGeneration.load(std::memory_order_acquire);
  if (generation != seenHostSet_) {
    // Generation 0 announces no host set.
    if (generation == 0) {
      hostSetInForce_.reset();
      seenHostSet_ = 0;
    } else if (auto set = Map<MappedHostSet>(filter::kHostSetFileName)) {
      hostSetInForce_ = std::move(set);
      seenHostSet_ = generation;
    }
  }
  if (hostSetInForce_ == nullptr || !hostSetInForce_->View().Usable()) return nullptr;
  return hostSetInForce_;
}

}  // namespace lumarkin::gateway
