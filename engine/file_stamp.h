// What identifies one saved state of a file, for the engine's watches of
// the files it is made from: a save replaces the file (another inode) or
// rewrites it (another size or time of change).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace lumarkin::filter {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;            // -1: no such file
  std::int64_t modified = 0;  // nanoseconds since 1970
  bool Exists() const { return size >= 0; }
  bool operator==(const FileStamp&) const = default;
};

// The file at `path`, or the link itself when `followLink` is false.
inline FileStamp StampOf(const std::string& path, bool followLink = true) {
  struct stat info {};
  if ((followLink ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) return {};
  return {info.st_dev, info.st_ino, info.st_size,
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

}  // namespace lumarkin::filter
