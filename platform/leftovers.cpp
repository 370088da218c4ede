// Temporary files written beside their target: a writer claims its file with
// a lock (flock) for as long as it writes, and a later writer removes the
// files nobody claims any more, left by a writer that was killed or lost its
// machine. A lock rather than a process id in the name: the kernel drops it
// when the holder dies, and a reused process id cannot keep a file alive.
#include "platform/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace lumarkin::platform {

bool ClaimTemporaryFile(int descriptor) { return flock(descriptor, LOCK_EX | LOCK_NB) == 0; }

void RemoveAbandonedTemporaryFiles(const std::string& folder,
                                   const std::function<bool(std::string_view name)>& isTemporary) {
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return;
  const int folderFd = dirfd(directory);
  const std::time_t now = std::time(nullptr);
  while (dirent* entry = readdir(directory)) {
    if (!isTemporary(entry->d_name)) continue;
    // Non-blocking and without following a link: a pipe or a link planted
    // under a matching name is neither waited on nor followed.
    int fd = openat(folderFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    bool abandoned =
        fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == geteuid() &&
        now - opened.st_mtime >= kAbandonedAfterSeconds && flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Only while the name still stands for the file that was looked at.
    struct stat named {};
    if (abandoned && fstatat(folderFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      unlinkat(folderFd, entry->d_name, 0);
    }
    close(fd);
  }
  closedir(directory);
}

}  // namespace lumarkin::platform
