#include "gateway/filter_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace lumarkin::gateway {

using namespace std::chrono_literals;

MappedImage::~MappedImage() { munmap(mapping_, size_); }

MappedHostSet::~MappedHostSet() { munmap(mapping_, size_); }

FilterImages::FilterImages(std::string folder, uid_t engineUid)
    : folder_(std::move(folder)), engineUid_(engineUid) {}

FilterImages::~FilterImages() {
  if (control_ != nullptr) {
    munmap(const_cast<filter::ControlBlock*>(control_), filter::kControlFileSize);
  }
}

// A file of the engine's: a regular file of the engine's user that nobody
// else may write.
bool FilterImages::Trusted(int fd, std::size_t& size) const {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != engineUid_ ||
      (info.st_mode & 0022) != 0) {
    return false;
  }
  size = static_cast<std::size_t>(info.st_size);
  return true;
}

bool FilterImages::MapControl() {
  if (control_ != nullptr) return true;
  auto now = std::chrono::steady_clock::now();
  if (now < nextAttempt_) return false;
  nextAttempt_ = now + 200ms;
  int fd = open((folder_ + "/" + filter::kControlFileName).c_str(),
                O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  std::size_t size = 0;
  void* block = MAP_FAILED;
  if (Trusted(fd, size) && size >= filter::kControlFileSize) {
    block = mmap(nullptr, filter::kControlFileSize, PROT_READ, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (block == MAP_FAILED) return false;
  const auto* candidate = static_cast<const filter::ControlBlock*>(block);
  if (std::memcmp(candidate->magic, filter::kControlMagic, sizeof filter::kControlMagic) != 0) {
    munmap(block, filter::kControlFileSize);
    return false;
  }
  control_ = candidate;
  return true;
}

std::shared_ptr<MappedImage> FilterImages::MapImage() {
  int fd = open((folder_ + "/" + filter::kImageFileName).c_str(),
                O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nullptr;
  std::size_t size = 0;
  void* mapping = MAP_FAILED;
  if (Trusted(fd, size) && size > 0 && size <= filter::kImageSizeLimit) {
    mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (mapping == MAP_FAILED) return nullptr;
  auto image = std::make_shared<MappedImage>(mapping, size);
  if (!image->View().Attach(mapping, size)) return nullptr;
  return image;
}

std::shared_ptr<const MappedImage> FilterImages::Current() {
  if (!MapControl()) return nullptr;
  std::uint64_t generation = control_->generation.load(std::memory_order_acquire);
  if (generation != seenGeneration_) {
    if (control_->state.load(std::memory_order_acquire) != filter::kControlPublished) {
      inForce_.reset();
      seenGeneration_ = generation;
    } else if (auto image = MapImage()) {
      inForce_ = std::move(image);
      seenGeneration_ = generation;
    } else {
      // A damaged or foreign file: nothing is filtered meanwhile, and the
      // next connection tries again.
      inForce_.reset();
    }
  }
  if (inForce_ == nullptr || !inForce_->View().Filtering()) return nullptr;
  return inForce_;
}

std::shared_ptr<MappedHostSet> FilterImages::MapHostSet() {
  int fd = open((folder_ + "/" + filter::kHostSetFileName).c_str(),
                O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nullptr;
  std::size_t size = 0;
  void* mapping = MAP_FAILED;
  if (Trusted(fd, size) && size > 0 && size <= filter::kHostSetSizeLimit) {
    mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (mapping == MAP_FAILED) return nullptr;
  auto set = std::make_shared<MappedHostSet>(mapping, size);
  if (!set->View().Attach(mapping, size)) return nullptr;
  return set;
}

std::shared_ptr<const MappedHostSet> FilterImages::CurrentHostSet() {
  if (!MapControl()) return nullptr;
  std::uint64_t generation = control_->hostSetGeneration.load(std::memory_order_acquire);
  if (generation != seenHostSet_) {
    if (generation == 0) {
      hostSetInForce_.reset();
      seenHostSet_ = 0;
    } else if (auto set = MapHostSet()) {
      hostSetInForce_ = std::move(set);
      seenHostSet_ = generation;
    }
  }
  if (hostSetInForce_ == nullptr || !hostSetInForce_->View().Usable()) return nullptr;
  return hostSetInForce_;
}

}  // namespace lumarkin::gateway
