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

// True while some process holds a record lock on the first byte of the file
// at `path` (the users lock here, a launcher's instance file elsewhere),
// found without taking anything. False when the file cannot be opened.
inline bool RecordLockHeld(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 1;
  bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return held;
}

}  // namespace lumarkin::platform
