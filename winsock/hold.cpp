// winhold, the sockets module held in use: takes the users lock of the
// sockets module in the runtime folder (platform/socketsusers.h) on a
// descriptor that stays open across exec, and then runs the program its
// arguments name in its own place. That program counts as using WINSOCK for
// as long as it runs.
//
// The machine-wide service of supervised accounts starts the launcher
// through it: the launcher then loads and starts the engine at its first
// step, so that the filter image and the engine's name resolver are in
// place before any supervised program uses the network.
//
// Exit codes: 2 for no program named, 3 when the lock cannot be taken, 127
// when the program cannot be run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/kernel.h"
#include "platform/socketsusers.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: winhold PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  std::string runtime = lumarkin::platform::RuntimeDirectory();
  if (runtime.empty()) {
    std::fprintf(stderr, "winhold: no runtime folder\n");
    return 3;
  }
  std::string path = runtime + "/" + lumarkin::platform::kSocketsUsersFile;
  // Kept open, without close-on-exec: the program inherits the lock.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  // Every user of the module takes the same shared lock through a read-only
  // descriptor: the file must be readable by all.
  if (fd < 0 || fchmod(fd, 0644) != 0 || !lumarkin::platform::TakeUsersLock(fd)) {
    std::fprintf(stderr, "winhold: cannot hold %s: %s\n", path.c_str(), std::strerror(errno));
    return 3;
  }
  execv(argv[1], argv + 1);
  std::fprintf(stderr, "winhold: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
