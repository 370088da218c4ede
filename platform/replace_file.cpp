// A file put in place whole (textio.h): the one way every part of the system
// replaces a file that others read while it runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/leftovers.h"
#include "platform/textio.h"

namespace lumarkin::platform {
namespace {

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Names the unnamed file open as `fd` "<path>.new-<pid>-<n>", through
// /proc/self/fd (linkat has no other way for an unprivileged program).
// False, with errno set, when it cannot: /proc may not be mounted.
bool NameUnnamedFile(int fd, const std::string& path, std::string* name) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate =
        path + ".new-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    if (linkat(AT_FDCWD, link, AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      *name = candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Writes the new file, unnamed or named from the start, and returns its
// name once it is complete and on disk; empty, with errno set and nothing
// left behind, on failure.
std::string WriteNewFile(const std::string& path, const std::string& folder,
                         const std::function<bool(int fd)>& write, mode_t mode, bool unnamed) {
  std::string name;
  int fd = -1;
  if (unnamed) {
    fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 0700);
  } else {
    name = path + ".new-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
  }
  if (fd < 0) return {};
  ClaimTemporaryFile(fd);
  bool ok = fchmod(fd, mode) == 0 && write(fd) && fsync(fd) == 0;
  if (ok && unnamed) ok = NameUnnamedFile(fd, path, &name);
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    if (!name.empty()) unlink(name.c_str());
    errno = error;
    return {};
  }
  return name;
}

}  // namespace

bool ReplaceFileWhole(const std::string& path, const std::function<bool(int fd)>& write,
                      mode_t mode) {
  if (path.empty() || path.back() == '/') {
    errno = EINVAL;
    return false;
  }
  const std::string folder = FolderOf(path);
  const std::string leaf = path.substr(path.rfind('/') + 1) + ".new-";
  RemoveAbandonedTemporaryFiles(folder, [&leaf](std::string_view name) {
    return name.starts_with(leaf) && name.size() > leaf.size();
  });
  std::string temporary = WriteNewFile(path, folder, write, mode, true);
  if (temporary.empty()) temporary = WriteNewFile(path, folder, write, mode, false);
  if (temporary.empty()) return false;
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    errno = error;
    return false;
  }
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

bool ReplaceFileWhole(const std::string& path, std::string_view text, mode_t mode) {
  return ReplaceFileWhole(path, [text](int fd) { return WriteAll(fd, text); }, mode);
}

}  // namespace lumarkin::platform
