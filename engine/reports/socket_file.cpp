/*
 * Binds the engine's Unix sockets by path and reads messages with their senders' credentials.
 * BindRuntimeSocket enables SO_PASSCRED before bind, which makes the kernel attach an
 * SCM_CREDENTIALS record to each message that ReceiveWithSender then copies out; an existing path
 * is removed only when IsOwnSocket finds a socket of this effective user.
 */
#include "engine/reports/socket_file.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace lumarkin::filter {

bool IsOwnSocket(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == geteuid();
}

int BindRuntimeSocket(const std::string& path, int type, bool everyone) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating NUL must fit in sun_path.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // bind fails on a path that exists, so an own stale socket goes first; anything else of that
  // name is left, and bind then fails.
  if (IsOwnSocket(path)) unlink(path.c_str());
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (everyone && chmod(path.c_str(), 0666) != 0)) {
    close(fd);
    if (IsOwnSocket(path)) unlink(path.c_str());
    return -1;
  }
  return fd;
}

Received ReceiveWithSender(int fd, void* buffer, std::size_t size, int flags) {
  iovec part{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  Received received;
  received.size = recvmsg(fd, &message, flags);
  if (received.size < 0) return received;
  received.truncated = (message.msg_flags & MSG_TRUNC) != 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
        header->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      std::memcpy(&received.sender, CMSG_DATA(header), sizeof(ucred));
      received.hasSender = true;
    }
  }
  return received;
}

}  // namespace lumarkin::filter
