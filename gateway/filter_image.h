// The filter image the engine publishes in the runtime folder
// (format/image.h): the gateway maps the control block once and, whenever
// its generation moves on, maps the new filter.image; so too the subscribed
// lists' host set, filter.hosts, when the block announces another. Each connection takes
// the image in force when it starts and keeps it (and so its matcher
// states) to its end; an image is unmapped when its last connection ends.
// The gateway's workers share one FilterImages: each call locks it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "format/published.h"

namespace lumarkin::gateway {

// The image and the host set as mapped (format/published.h). A host set's
// blocks are checked as look-ups first read them, so that taking up a new
// set never holds up the gateway's loop.
using MappedImage = filter::Published<filter::ImageView>;
using MappedHostSet = filter::Published<filter::HostSetView>;

class FilterImages {
 public:
  // The folder holding filter.control and filter.image, and the user whose
  // files they must be (the engine's).
  FilterImages(std::string folder, uid_t engineUid);
  ~FilterImages();
  FilterImages(const FilterImages&) = delete;
  FilterImages& operator=(const FilterImages&) = delete;

  // The image in force, or null when nothing is filtered (no engine yet,
  // the engine withdrew its image, or the image filters nothing).
  std::shared_ptr<const MappedImage> Current();
  // The subscribed lists' host set in force, or null (none announced, or
  // it failed a check). A new set that fails its checks leaves the one in
  // force, and the next call tries again.
  std::shared_ptr<const MappedHostSet> CurrentHostSet();

 private:
  bool MapControl();
  template <class Mapped>
  std::shared_ptr<Mapped> Map(const char* name) const;

  std::mutex mutex_;
  std::string folder_;
  uid_t engineUid_;
  const filter::ControlBlock* control_ = nullptr;
  std::uint64_t seenGeneration_ = 0;
  std::shared_ptr<MappedImage> inForce_;
  std::uint64_t seenHostSet_ = 0;
  std::shared_ptr<MappedHostSet> hostSetInForce_;
  std::chrono::steady_clock::time_point nextAttempt_{};
};

}  // namespace lumarkin::gateway
