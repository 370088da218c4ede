// Reading what the engine publishes in its runtime folder (format/image.h):
// the control block, the filter image and the subscribed lists' host set.
// This is the one way a program maps them. A file is opened without
// following a link and taken only when it is a regular file of the engine's
// user that nobody else may write, of a size its format allows; it is mapped
// read-only and checked whole (the control block's magic, the views'
// Attach) before anything of it is used. On any failure nothing stays
// mapped.
//
// Each caller keeps a mapping as long as it likes and unmaps it itself: the
// sockets module in its slots, the gateway and the engine behind shared
// pointers (Published below). Freestanding (no allocation, no libstdc++),
// and errno is left as it was, since the sockets module calls it from
// inside its hooks.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/host_set_view.h"
#include "format/image.h"
#include "format/image_view.h"

namespace lumarkin::filter {

// Closes a descriptor. The sockets module passes the C library's own close,
// since it interposes close itself.
using CloseFunction = int (*)(int);

// A published file as mapped: `data` is null when nothing is.
struct PublishedMapping {
  void* data = nullptr;
  std::size_t size = 0;
};

// Whether a file is one the engine published: a regular file (not a link)
// of `owner`, the engine's user, that neither its group nor others may
// write.
inline bool IsPublishedFile(const struct stat& info, uid_t owner) {
  return S_ISREG(info.st_mode) && info.st_uid == owner && (info.st_mode & 0022) == 0;
}

// Maps the published file at `path` read-only: `mapSize` bytes of it, or the
// whole file when 0. Nothing (data null) when it cannot be opened, is not
// IsPublishedFile of `owner`, or is smaller than `minSize` (and than 1
// byte) or larger than `maxSize`.
inline PublishedMapping MapPublishedFile(const char* path, uid_t owner, std::uint64_t minSize,
                                         std::uint64_t maxSize, std::size_t mapSize,
                                         CloseFunction closeFile = ::close) {
  const int saved = errno;
  PublishedMapping mapping;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && IsPublishedFile(info, owner) && info.st_size > 0) {
      const auto size = static_cast<std::uint64_t>(info.st_size);
      const std::size_t length = mapSize != 0 ? mapSize : static_cast<std::size_t>(size);
      if (size >= minSize && size <= maxSize && length <= size) {
        void* data = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        if (data != MAP_FAILED) mapping = {data, length};
      }
    }
    closeFile(fd);
  }
  errno = saved;
  return mapping;
}

inline void UnmapPublished(PublishedMapping& mapping) {
  if (mapping.data != nullptr) {
    const int saved = errno;
    munmap(mapping.data, mapping.size);
    errno = saved;
  }
  mapping = PublishedMapping{};
}

// ---- The three files ------------------------------------------------------

// The control block at `path` (filter.control), once the engine has made
// it: its magic checked. Null when there is none of `owner`'s.
inline const ControlBlock* MapControlBlock(const char* path, uid_t owner,
                                           CloseFunction closeFile = ::close) {
  PublishedMapping mapping =
      MapPublishedFile(path, owner, kControlFileSize, ~std::uint64_t{0}, kControlFileSize,
                       closeFile);
  if (mapping.data == nullptr) return nullptr;
  const auto* block = static_cast<const ControlBlock*>(mapping.data);
  if (std::memcmp(block->magic, kControlMagic, sizeof kControlMagic) != 0) {
    UnmapPublished(mapping);
    return nullptr;
  }
  return block;
}

inline void UnmapControlBlock(const ControlBlock* block) {
  PublishedMapping mapping{const_cast<ControlBlock*>(block), kControlFileSize};
  if (block != nullptr) UnmapPublished(mapping);
}

// The image at `path` (filter.image) mapped into `mapping` and attached to
// `view`; false, with nothing mapped, when there is none of `owner`'s or it
// fails its checks.
inline bool MapPublished(const char* path, uid_t owner, ImageView& view,
                         PublishedMapping& mapping, CloseFunction closeFile = ::close) {
  mapping = MapPublishedFile(path, owner, sizeof(ImageHeader), kImageSizeLimit, 0, closeFile);
  if (mapping.data != nullptr && view.Attach(mapping.data, mapping.size)) return true;
  UnmapPublished(mapping);
  return false;
}

// The host set at `path` (filter.hosts), the same way. Its data part is
// checked block by block as look-ups first read it (HostSetView::VerifyAll
// checks it all at once).
inline bool MapPublished(const char* path, uid_t owner, HostSetView& view,
                         PublishedMapping& mapping, CloseFunction closeFile = ::close) {
  mapping =
      MapPublishedFile(path, owner, sizeof(HostSetHeader), kHostSetSizeLimit, 0, closeFile);
  if (mapping.data != nullptr && view.Attach(mapping.data, mapping.size)) return true;
  UnmapPublished(mapping);
  return false;
}

// An image or a host set with its mapping, for a program that keeps it in
// an object of its own (behind a shared pointer, say): unmapped when the
// object goes.
template <class ViewType>
class Published {
 public:
  Published() = default;
  ~Published() { UnmapPublished(mapping_); }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // Maps and attaches the file at `path` (MapPublished); false, with
  // nothing mapped, when it is not to be used.
  bool Map(const char* path, uid_t owner) {
    UnmapPublished(mapping_);
    return MapPublished(path, owner, view_, mapping_);
  }
  ViewType& View() { return view_; }
  const ViewType& View() const { return view_; }
  const void* Data() const { return mapping_.data; }

 private:
  ViewType view_;
  PublishedMapping mapping_;
};

}  // namespace lumarkin::filter
