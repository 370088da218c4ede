#include "root_paths.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace lumarkin::supervised {
namespace {

// A descriptor closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The last folder is written in; a folder on the way is only passed through.
enum class Role { kOnTheWay, kWrittenIn };

// Why the folder `info` describes may not take `role`, or "".
std::string Refused(const struct stat& info, Role role) {
  if (!S_ISDIR(info.st_mode)) return "not a folder";
  if (info.st_uid != 0) return "uid " + std::to_string(info.st_uid) + "'s, not root's";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return "";
  if (role == Role::kOnTheWay && (info.st_mode & S_ISVTX) != 0) return "";
  return role == Role::kOnTheWay ? "writable by others than root, and not sticky"
                                 : "writable by others than root";
}

// The names of the absolute `path`, or false when it is not one.
bool Names(const std::string& path, std::vector<std::string>* names, std::string* refusal) {
  if (path.empty() || path[0] != '/') {
    *refusal = path + ": not a whole path (from /)";
    return false;
  }
  std::size_t start = 0;
  while ((start = path.find_first_not_of('/', start)) != std::string::npos) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string name = path.substr(start, end - start);
    if (name == "." || name == "..") {
      *refusal = path + ": a path with \".\" or \"..\" in it";
      return false;
    }
    names->push_back(name);
    start = end;
  }
  return true;
}

// Why `name` in `at` could not be opened as a folder.
std::string NotOpened(int at, const std::string& name, int error) {
  struct stat info {};
  if (fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return "a link (name the folder itself)";
    if (!S_ISDIR(info.st_mode)) return "not a folder";
  }
  return std::strerror(error);
}

// Opens the folders of `names` from /, each checked as a folder on the way
// but the last, checked as `last`; missing ones made when `make` is set.
// -1 with `refusal`, and `missing` set when a folder is not there.
int OpenChain(const std::vector<std::string>& names, bool make, Role last, std::string* refusal,
              bool* missing) {
  *missing = false;
  Descriptor at(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string walked;
  struct stat info {};
  if (at.get() < 0 || fstat(at.get(), &info) != 0) {
    *refusal = std::string("/: ") + std::strerror(errno);
    return -1;
  }
  for (std::size_t i = 0;; ++i) {
    std::string why = Refused(info, i == names.size() ? last : Role::kOnTheWay);
    if (!why.empty()) {
      *refusal = (walked.empty() ? "/" : walked) + ": " + why;
      return -1;
    }
    if (i == names.size()) return at.release();
    const std::string& name = names[i];
    walked += "/" + name;
    bool made = false;
    int fd = openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make) {
      // The folder above is root's alone (or root's and sticky): a folder
      // made here stays root's until it is opened below. One that another
      // account made first (in a sticky folder) is only opened and checked.
      made = mkdirat(at.get(), name.c_str(), 0755) == 0;
      if (!made && errno != EEXIST) {
        *refusal = walked + ": cannot be made: " + std::strerror(errno);
        return -1;
      }
      fd = openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      int error = errno;
      *missing = error == ENOENT;
      *refusal = walked + ": " + NotOpened(at.get(), name, error);
      return -1;
    }
    Descriptor next(fd);
    // The mode root means, whatever its umask.
    if (made && fchmod(next.get(), 0755) != 0) {
      *refusal = walked + ": " + std::strerror(errno);
      return -1;
    }
    if (fstat(next.get(), &info) != 0) {
      *refusal = walked + ": " + std::strerror(errno);
      return -1;
    }
    at.reset(next.release());
  }
}

std::string RandomSuffix() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Only the name's uniqueness rests on it: O_EXCL refuses a name in use.
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(std::rand());
  }
  std::string suffix;
  for (unsigned char byte : bytes) suffix += kLetters[byte % (sizeof kLetters - 1)];
  return suffix;
}

}  // namespace

int OpenRootFolder(const std::string& path, bool make, std::string* refusal) {
  std::vector<std::string> names;
  if (!Names(path, &names, refusal)) return -1;
  bool missing = false;
  return OpenChain(names, make, Role::kWrittenIn, refusal, &missing);
}

bool WriteRootFile(int folder, const std::string& name, std::string_view text, mode_t mode,
                   gid_t group, std::string* problem) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    *problem = "\"" + name + "\" is no file's name";
    return false;
  }
  struct stat info {};
  if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
    *problem = name + ": a folder is in its place";
    return false;
  }
  std::string temporary;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    temporary = name + ".new-" + RandomSuffix();
    fd = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *problem = name + ": " + std::strerror(errno);
    return false;
  }
  Descriptor file(fd);
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t wrote = write(file.get(), text.data() + written, text.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) break;
    written += static_cast<std::size_t>(wrote);
  }
  // Owner and group before the mode: the group may read it only once it is
  // the service's.
  bool ok = written == text.size() && fchown(file.get(), 0, group) == 0 &&
            fchmod(file.get(), mode) == 0 && fsync(file.get()) == 0;
  if (ok) ok = renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
  if (!ok) {
    *problem = name + ": " + std::strerror(errno);
    unlinkat(folder, temporary.c_str(), 0);
  }
  return ok;
}

Removal RemoveRootFolder(const std::string& path, std::string* refusal) {
  std::vector<std::string> names;
  if (!Names(path, &names, refusal)) return Removal::kRefused;
  if (names.empty()) {
    *refusal = "/: not removed";
    return Removal::kRefused;
  }
  std::string name = names.back();
  names.pop_back();
  bool missing = false;
  Descriptor parent(OpenChain(names, false, Role::kOnTheWay, refusal, &missing));
  if (parent.get() < 0) return missing ? Removal::kAbsent : Removal::kRefused;
  struct stat info {};
  if (fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Removal::kAbsent;
    *refusal = path + ": " + std::strerror(errno);
    return Removal::kRefused;
  }
  if (S_ISLNK(info.st_mode)) {
    *refusal = path + ": a link, not the folder the install made";
    return Removal::kRefused;
  }
  if (!S_ISDIR(info.st_mode)) {
    *refusal = path + ": not a folder";
    return Removal::kRefused;
  }
  if (info.st_uid != 0) {
    *refusal = path + ": uid " + std::to_string(info.st_uid) + "'s, not root's";
    return Removal::kRefused;
  }
  if (unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0) return Removal::kRemoved;
  if (errno == ENOTEMPTY || errno == EEXIST) return Removal::kNotEmpty;
  if (errno == ENOENT) return Removal::kAbsent;
  *refusal = path + ": " + std::strerror(errno);
  return Removal::kRefused;
}

}  // namespace lumarkin::supervised
