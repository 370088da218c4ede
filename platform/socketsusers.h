// Who has the sockets module WINSOCK in use (modulelist.cpp and the module
// itself, winsock/).
//
// With the module in every Internet program of a session, hundreds of
// programs may use it at once; giving each a slot of the module list would
// fill the list and crowd out the system's own modules. So the users are
// kept apart: every process that uses the module holds a shared record lock
// (F_OFD_SETLK, F_RDLCK) on the first byte of the file kSocketsUsersFile in
// the runtime folder, and the module list shows WINSOCK as one entry while
// any such lock is held. The kernel drops a lock when its holder's last
// descriptor of it is closed: at exit, at kill -9, at exec (the descriptor is
// close-on-exec). A lock may be held through a read-only descriptor, so the
// file may belong to another user who only grants reading.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace lumarkin::platform {

inline constexpr char kSocketsUsersFile[] = "sockets.users";
inline constexpr char kSocketsModuleName[] = "WINSOCK";

// A record lock of `type` on the first byte of a file.
inline struct flock FirstByteLock(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return lock;
}

// Takes the users lock through `fd`, a descriptor of the users file (one
// opened for reading will do); false, with errno set, when it cannot be
// taken. The lock lasts as long as the descriptor's open file does.
// `control` is the fcntl to call: the sockets module passes the C library's
// own, from behind the one it interposes.
inline bool TakeUsersLock(int fd, int (*control)(int, int, ...) = ::fcntl) {
  struct flock lock = FirstByteLock(F_RDLCK);
  return control(fd, F_OFD_SETLK, &lock) == 0;
}

// True while some process holds a record lock on the first byte of the file
// at `path` (the users lock here, a launcher's instance file elsewhere),
// found without taking anything. False when the file cannot be opened.
inline bool RecordLockHeld(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct flock probe = FirstByteLock(F_WRLCK);
  bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return held;
}

}  // namespace lumarkin::platform
